// SM2 keys are EC_KEY objects, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sm/sm2_key.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "openssl_oracle.h"
#include "sm/sm2.h"

namespace {

using oracle::Bytes;
const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

using PkeyCtx = OsslPtr<EVP_PKEY_CTX>;

// Runs one generic EVP_PKEY operation with the two-call size pattern.
enum class Op { Sign, Encrypt, Decrypt };
// The op picks an init function and a matching call, so both selections below must change together
// when an operation is added. False covers a failure at any step, and out is left untouched unless
// the size query succeeded.
bool run(EVP_PKEY* pkey, Op op, const Bytes& in, Bytes* out) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx) return false;
    using Init = int (*)(EVP_PKEY_CTX*);
    using Call = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
    const Init init = op == Op::Sign      ? EVP_PKEY_sign_init
                      : op == Op::Encrypt ? EVP_PKEY_encrypt_init
                                          : EVP_PKEY_decrypt_init;
    const Call call = op == Op::Sign      ? EVP_PKEY_sign
                      : op == Op::Encrypt ? EVP_PKEY_encrypt
                                          : EVP_PKEY_decrypt;
    size_t len = 0;
    // With a null output buffer the call only reports a length in len and produces no result.
    if (init(ctx.get()) != 1 || call(ctx.get(), nullptr, &len, u8(in), in.size()) != 1)
        return false;
    out->assign(len, '\0');
    if (call(ctx.get(), reinterpret_cast<unsigned char*>(&(*out)[0]), &len, u8(in), in.size()) != 1)
        return false;
    // The second call rewrites len with the bytes really produced, which can be fewer than the
    // size first reported, so the unused tail is cut off.
    out->resize(len);
    return true;
}

// Returns -100 when setup fails, which keeps a broken context apart from the 0 that the tests
// expect for a refused signature.
int verify(EVP_PKEY* pkey, const Bytes& sig, const Bytes& msg) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return -100;
    return EVP_PKEY_verify(ctx.get(), u8(sig), sig.size(), u8(msg), msg.size());
}

// Three handles on one key pair: theirs is OpenSSL's, pkey wraps our copy with the private part,
// and pub is rebuilt from the coordinates alone. A failed assertion in SetUp keeps the test body
// from running with null handles.
struct Sm2Key : testing::Test {
    sm::PkeyPtr theirs = oracle::generate();
    sm::PkeyPtr pkey;
    sm::PkeyPtr pub;
    void SetUp() override {
        ASSERT_TRUE(theirs);
        pkey.reset(EVP_PKEY_SM2_init(oracle::ours(theirs.get()).release()));
        const Bytes pt = oracle::public_point(theirs.get());
        // The point is 0x04 || x || y, so x starts at offset 1 and y at 33.
        oracle::Bn x(BN_bin2bn(u8(pt) + 1, 32, nullptr)), y(BN_bin2bn(u8(pt) + 33, 32, nullptr));
        pub.reset(EVP_PKEY_SM2_init(EC_KEY_from_BN(x.get(), y.get(), nullptr)));
        ASSERT_TRUE(pkey && pub);
    }
};

TEST_F(Sm2Key, GenericSignatureIsRawAndInteroperates) {
    const Bytes msg = "message to sign";
    Bytes sig;
    ASSERT_TRUE(run(pkey.get(), Op::Sign, msg, &sig));
    ASSERT_EQ(64u, sig.size());
    EXPECT_TRUE(oracle::verify(theirs.get(), oracle::raw_to_der(sig), msg));
    EXPECT_EQ(1, verify(pub.get(), sig, msg));

    const Bytes theirSig = oracle::der_to_raw(oracle::sign(theirs.get(), msg));
    EXPECT_EQ(1, verify(pub.get(), theirSig, msg));
    // The halves r and s are swapped: right length, wrong values. The result must be exactly 0,
    // not an error code.
    EXPECT_EQ(0, verify(pub.get(), theirSig.substr(32) + theirSig.substr(0, 32), msg));
    EXPECT_EQ(0, verify(pub.get(), theirSig.substr(0, 63), msg));
    EXPECT_EQ(0, verify(pub.get(), oracle::raw_to_der(theirSig), msg));  // no DER here
}

TEST_F(Sm2Key, SignatureBufferTooSmall) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_sign_init(ctx.get()));
    unsigned char sig[64];
    // One byte short of the 64 that r || s takes.
    size_t len = 63;
    EXPECT_NE(1, EVP_PKEY_sign(ctx.get(), sig, &len, u8("m"), 1));
}

TEST_F(Sm2Key, GenericEncryptionInteroperates) {
    const Bytes msg(32, '\x11');
    Bytes ct, back;
    ASSERT_TRUE(run(pub.get(), Op::Encrypt, msg, &ct));
    // 65 bytes of C1, 32 of C3 and 32 of C2, the last as long as the message: 129.
    ASSERT_EQ(129u, ct.size());
    ASSERT_TRUE(oracle::decrypt(theirs.get(), oracle::raw_to_asn1(ct), &back));
    EXPECT_EQ(msg, back);
    ASSERT_TRUE(run(pkey.get(), Op::Decrypt, ct, &back));
    EXPECT_EQ(msg, back);

    // A failure inside shows as success with no output.
    Bytes bad = ct;
    // C2 starts at offset 65 + 32 = 97, so this flips a bit in its fourth byte. C1 still decodes,
    // but the recovered text no longer matches the hash in C3.
    bad[100] = char(bad[100] ^ 1);
    PkeyCtx ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    ASSERT_EQ(1, EVP_PKEY_decrypt_init(ctx.get()));
    unsigned char out[64];
    size_t len = sizeof out;
    EXPECT_EQ(1, EVP_PKEY_decrypt(ctx.get(), out, &len, u8(bad), bad.size()));
    // The return value alone does not tell a caller that decryption worked; the length has to be
    // checked too. The 64-byte buffer is ample for 32 bytes, so size is not the cause here.
    EXPECT_EQ(0u, len);
    // A buffer too small for the result is refused, not overrun.
    len = 31;
    EXPECT_NE(1, EVP_PKEY_decrypt(ctx.get(), out, &len, u8(ct), ct.size()));
}

TEST_F(Sm2Key, PreparationChecks) {
    PkeyCtx ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_TRUE(ctx);
    EXPECT_NE(1, EVP_PKEY_sign_init(ctx.get()));
    EXPECT_NE(1, EVP_PKEY_decrypt_init(ctx.get()));
    EXPECT_EQ(1, EVP_PKEY_verify_init(ctx.get()));

    // Wrapping a null EC_KEY still yields an EVP_PKEY, so the missing key only shows when an
    // operation is initialised.
    sm::PkeyPtr empty(EVP_PKEY_SM2_init(nullptr));
    ASSERT_TRUE(empty);
    PkeyCtx ectx(EVP_PKEY_CTX_new(empty.get(), nullptr));
    ASSERT_TRUE(ectx);
    EXPECT_NE(1, EVP_PKEY_sign_init(ectx.get()));
    EXPECT_NE(1, EVP_PKEY_verify_init(ectx.get()));
    EXPECT_NE(1, EVP_PKEY_encrypt_init(ectx.get()));
    EXPECT_NE(1, EVP_PKEY_decrypt_init(ectx.get()));
}

// The same EC key wrapped without EVP_PKEY_SM2_init keeps the library's
// behaviour: its signatures come out DER encoded, not as our raw 64 bytes.
TEST_F(Sm2Key, PlainEvpKeysDoNotReachOurMethod) {
    sm::PkeyPtr plain(EVP_PKEY_new());
    // EVP_PKEY_assign_EC_KEY takes over the EC_KEY on success, hence release(); keeping it in the
    // smart pointer would free it twice.
    ASSERT_EQ(1, EVP_PKEY_assign_EC_KEY(plain.get(), oracle::ours(theirs.get()).release()));
    Bytes sig;
    // EVP_PKEY_sign on a plain key expects a digest rather than a message, so the input has SM3's
    // 32 bytes.
    ASSERT_TRUE(run(plain.get(), Op::Sign, Bytes(32, 'd'), &sig));
    EXPECT_NE(64u, sig.size());
    EXPECT_EQ(64u, oracle::der_to_raw(sig).size());
}

TEST(Sm2KeyBuild, PointsOffTheCurveAreRefused) {
    auto x = oracle::hex_bn("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
    auto y = oracle::hex_bn("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
    // y + 1 with the same x. An x has at most two matching y values, y and p - y, and this is
    // neither.
    auto y1 = oracle::hex_bn("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD14");
    auto p = oracle::hex_bn("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF");
    auto zero = oracle::hex_bn("0");
    sm::EcKeyPtr good(EC_KEY_from_BN(x.get(), y.get(), nullptr));
    ASSERT_TRUE(good);
    EXPECT_EQ(1, EC_KEY_is_sm2(good.get()));
    EXPECT_EQ(1, EC_SM2_check_key(good.get()));
    EXPECT_FALSE(sm::EcKeyPtr(EC_KEY_from_BN(x.get(), y1.get(), nullptr)));
    // x equal to the field prime is out of range, although it would reduce to 0.
    EXPECT_FALSE(sm::EcKeyPtr(EC_KEY_from_BN(p.get(), y.get(), nullptr)));
    EXPECT_FALSE(sm::EcKeyPtr(EC_KEY_from_BN(zero.get(), zero.get(), nullptr)));

    // Also a 256-bit curve, so the check has to look at the curve itself and not at the key size.
    sm::EcKeyPtr plain(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1));
    EXPECT_EQ(0, EC_KEY_is_sm2(plain.get()));
}

TEST(Sm2KeyBuild, SubjectPublicKeyInfoNamesTheSm2Curve) {
    const Bytes xy = oracle::unhex(
        "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
        "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
    oracle::Bn x(BN_bin2bn(u8(xy), 32, nullptr)), y(BN_bin2bn(u8(xy) + 32, 32, nullptr));
    sm::PkeyPtr pkey(EVP_PKEY_SM2_init(EC_KEY_from_BN(x.get(), y.get(), nullptr)));
    ASSERT_TRUE(pkey);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer, which the caller must release with
    // OPENSSL_free.
    const int len = i2d_PUBKEY(pkey.get(), &der);
    ASSERT_GT(len, 0);
    // SEQUENCE { SEQUENCE { id-ecPublicKey, 1.2.156.10197.1.301 },
    //            BIT STRING { 0 unused, 04 || X || Y } }
    const Bytes want = oracle::unhex("3059301306072A8648CE3D020106082A811CCF5501822D03420004") + xy;
    // The lengths add up: the algorithm part takes 2 + 19 bytes and the bit string 2 + 66, which
    // makes 89, or 0x59, in the outer header.
    EXPECT_EQ(want, Bytes(reinterpret_cast<char*>(der), size_t(len)));
    OPENSSL_free(der);
}

TEST(Sm2KeyBuild, KeyFromCertificate) {
    sm::PkeyPtr theirs = oracle::generate();
    OsslPtr<X509> cert(X509_new());
    // Only the public key is set; the certificate is never signed, so the extraction must not
    // depend on its other fields.
    ASSERT_EQ(1, X509_set_pubkey(cert.get(), theirs.get()));
    sm::EcKeyPtr key(EC_KEY_from_X509(cert.get()));
    ASSERT_TRUE(key);
    unsigned char pt[65];
    ASSERT_EQ(65u,
              EC_POINT_point2oct(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                                 POINT_CONVERSION_UNCOMPRESSED, pt, sizeof pt, nullptr));
    EXPECT_EQ(oracle::public_point(theirs.get()), Bytes(reinterpret_cast<char*>(pt), 65));

    // An Ed25519 key's bit string holds 32 bytes: too short for a point.
    sm::PkeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    OsslPtr<X509> edCert(X509_new());
    ASSERT_EQ(1, X509_set_pubkey(edCert.get(), ed.get()));
    EXPECT_FALSE(sm::EcKeyPtr(EC_KEY_from_X509(edCert.get())));
    EXPECT_FALSE(sm::EcKeyPtr(EC_KEY_from_X509(nullptr)));
}

}  // namespace
