// Tests hand EC_KEY objects to the SM2 functions; EC_KEY is deprecated in
// OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sm/sm2.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "openssl_oracle.h"
#include "sm/sm3.h"

namespace {

using oracle::Bytes;
// The pointer borrows the storage of b, so it is good only while b lives and keeps its size.
const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Returns the signature as DER, the form both our verifier and the OpenSSL oracle take. A null id
// leaves the identity to EC_SM2_sign, and the oracle then verifies under its own default.
Bytes our_sign_der(EC_KEY* key, const Bytes& msg, const char* id = nullptr) {
    sm::SigPtr sig(EC_SM2_SIG_new());
    EXPECT_EQ(1, EC_SM2_sign(key, id, u8(msg), msg.size(), sig.get(), sm::EVP_sm3()));
    unsigned char* der = nullptr;
    // With der null on entry the encoder allocates the buffer and stores its address, so the bytes
    // are copied out before OPENSSL_free.
    const int len = i2d_EC_SM2_SIG(sig.get(), &der);
    Bytes out(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(der);
    return out;
}

// Gives -100 for DER that does not parse. That value differs from the 1, 0 and -1 the tests expect
// of EC_SM2_verify, so a parse failure cannot pass for a rejected signature.
int our_verify_der(EC_KEY* key, const Bytes& der, const Bytes& msg, const char* id = nullptr) {
    // The parser moves the pointer it is given past the bytes it has read, so it gets a local one.
    const unsigned char* p = u8(der);
    sm::SigPtr sig(d2i_EC_SM2_SIG(nullptr, &p, long(der.size())));
    if (!sig) return -100;
    return EC_SM2_verify(key, id, u8(msg), msg.size(), sig.get(), sm::EVP_sm3());
}

// Calls EC_SM2_encrypt twice: with a null output it returns the size, then it fills a buffer of
// that size. Both calls must agree on the length, which depends only on the message length.
Bytes our_encrypt(EC_KEY* key, const Bytes& msg) {
    Bytes out(size_t(EC_SM2_encrypt(key, u8(msg), msg.size(), nullptr, sm::EVP_sm3())), '\0');
    const int len = EC_SM2_encrypt(key, u8(msg), msg.size(),
                                   reinterpret_cast<unsigned char*>(&out[0]), sm::EVP_sm3());
    EXPECT_EQ(int(out.size()), len);
    return out;
}

// Decrypts into a buffer pre-filled with 0xAA; *written tells whether any
// byte of it changed.
int our_decrypt(EC_KEY* key, const Bytes& ct, Bytes* pt, bool* written = nullptr) {
    // The plain text is 97 bytes shorter than the cipher text, so a buffer of the cipher text's
    // size has room to spare.
    Bytes buf(ct.size(), '\xAA');
    const int len = EC_SM2_decrypt(key, u8(ct), ct.size(),
                                   reinterpret_cast<unsigned char*>(&buf[0]), sm::EVP_sm3());
    if (written) *written = buf != Bytes(ct.size(), '\xAA');
    // A result of zero or less leaves pt empty, and a negative length never reaches the conversion
    // to size_t.
    pt->assign(buf, 0, len > 0 ? size_t(len) : 0);
    return len;
}

// One fresh key pair per test in two forms, OpenSSL's and the EC_KEY our functions take. The
// member order matters: key is built from theirs, so theirs must be declared, and thus
// initialised, first.
struct Sm2 : testing::Test {
    sm::PkeyPtr theirs = oracle::generate();
    sm::EcKeyPtr key = oracle::ours(theirs.get());
    void SetUp() override { ASSERT_TRUE(theirs && key); }
};

// Our constants against the library's own definition of the curve.
TEST(Sm2Curve, ConstantsMatchTheLibrarysCurve) {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    ASSERT_NE(nullptr, g);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(1, EC_GROUP_get_curve(g, p, a, b, nullptr));
    ASSERT_EQ(1, EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr));
    // Pairs each number of the library with our constant, a big-endian array of 32 bytes.
    const struct {
        const BIGNUM* lib;
        const unsigned char* ours;
    } rows[] = {{p, EC_SM2_p},  {a, EC_SM2_a}, {b, EC_SM2_b}, {EC_GROUP_get0_order(g), EC_SM2_n},
                {x, EC_SM2_Gx}, {y, EC_SM2_Gy}};
    for (const auto& row : rows) {
        unsigned char buf[32];
        // Padding on the left to 32 bytes keeps a number with leading zero bytes aligned with our
        // array. A number too long for the buffer gives -1 and stops the test.
        ASSERT_EQ(32, BN_bn2binpad(row.lib, buf, 32));
        EXPECT_EQ(0, memcmp(buf, row.ours, 32));
    }
    for (BIGNUM* v : {p, a, b, x, y}) BN_free(v);
    EC_GROUP_free(g);
}

// GB/T 32918 part 5, signature example on the recommended curve.
TEST(Sm2Standard, ExampleSignatureVerifies) {
    auto x = oracle::hex_bn("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
    auto y = oracle::hex_bn("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
    // The null third argument makes a key with a public part only, which is enough to verify.
    sm::EcKeyPtr key(EC_KEY_from_BN(x.get(), y.get(), nullptr));
    ASSERT_TRUE(key);
    const Bytes msg = "message digest";
    const Bytes raw = oracle::unhex(
        "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"
        "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
    const Bytes der = oracle::raw_to_der(raw);
    // The named identity and, on the next line, a null one must both succeed, which pins the
    // default identity to these 16 characters.
    EXPECT_EQ(1, our_verify_der(key.get(), der, msg, "1234567812345678"));
    EXPECT_EQ(1, our_verify_der(key.get(), der, msg));
    // The same vector through OpenSSL, so the vector itself is checked too.
    auto theirs = oracle::from_public(
        oracle::unhex("0409F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
                      "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13"));
    EXPECT_TRUE(oracle::verify(theirs.get(), der, msg));

    // Flips the first and last bit of r (0 and 255) and of s (256 and 511). Bit 255 is in byte 31
    // with mask 0x80 >> 7 = 0x01. Expecting 0 and not -100 shows that the changed pair still
    // parses and fails in the verification itself.
    for (size_t bit : {0, 255, 256, 511}) {
        Bytes bad = raw;
        bad[bit / 8] = char(bad[bit / 8] ^ (0x80 >> (bit % 8)));
        EXPECT_EQ(0, our_verify_der(key.get(), oracle::raw_to_der(bad), msg)) << bit;
    }
    EXPECT_EQ(0, our_verify_der(key.get(), der, "message digesT"));
}

// GB/T 32918 part 5, encryption example: "encryption standard" under the
// example key, C1 || C3 || C2. Decrypts with ours and with OpenSSL.
TEST(Sm2Standard, ExampleCipherTextDecrypts) {
    auto x = oracle::hex_bn("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020");
    auto y = oracle::hex_bn("CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
    auto d = oracle::hex_bn("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    sm::EcKeyPtr key(EC_KEY_from_BN(x.get(), y.get(), d.get()));
    ASSERT_TRUE(key);
    // 65 bytes of C1 (04, x, y), 32 of C3 and 19 of C2 make 116 bytes, so the plain text must be
    // 19 bytes long.
    const Bytes ct = oracle::unhex(
        "0404EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
        "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
        "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
        "21886CA989CA9C7D58087307CA93092D651EFA");
    Bytes back;
    ASSERT_EQ(19, our_decrypt(key.get(), ct, &back));
    EXPECT_EQ("encryption standard", back);
    auto theirs = oracle::from_private(d.get());
    // OpenSSL takes SM2 cipher text as an ASN.1 structure, hence the conversion from the plain
    // concatenation.
    ASSERT_TRUE(oracle::decrypt(theirs.get(), oracle::raw_to_asn1(ct), &back));
    EXPECT_EQ("encryption standard", back);
}

// SM2 signatures contain a random number, so they are checked by verifying them and not by
// comparing bytes. The messages cover no data, less than one hash block and many blocks.
TEST_F(Sm2, OurSignaturesVerifyWithOpenSsl) {
    for (const Bytes& msg : {Bytes(), Bytes("abc"), Bytes(5000, 'q')}) {
        const Bytes der = our_sign_der(key.get(), msg);
        EXPECT_TRUE(oracle::verify(theirs.get(), der, msg)) << msg.size();
        EXPECT_EQ(1, our_verify_der(key.get(), der, msg));
    }
    // Another identity goes into Z.
    const Bytes der = our_sign_der(key.get(), "abc", "alice@example.com");
    // Success with the same identity and failure with the default one together show that the
    // identity really enters the hash.
    EXPECT_TRUE(oracle::verify(theirs.get(), der, "abc", "alice@example.com"));
    EXPECT_FALSE(oracle::verify(theirs.get(), der, "abc"));
}

TEST_F(Sm2, OpenSslSignaturesVerifyWithOurs) {
    for (const Bytes& msg : {Bytes("x"), Bytes(1000, '\0')}) {
        const Bytes der = oracle::sign(theirs.get(), msg);
        ASSERT_FALSE(der.empty());
        EXPECT_EQ(1, our_verify_der(key.get(), der, msg));
        EXPECT_EQ(1, our_verify_der(key.get(), der, msg, "1234567812345678"));
        EXPECT_EQ(0, our_verify_der(key.get(), der, msg + "!"));
        // One changed digit in the identity must be enough to reject the signature.
        EXPECT_EQ(0, our_verify_der(key.get(), der, msg, "1234567812345679"));
    }
}

// A coordinate with a leading zero byte is still hashed as 32 bytes: the
// oracle would reject Z computed over a shorter field.
TEST(Sm2Z, ShortCoordinatesAreHashedAtFullWidth) {
    sm::PkeyPtr theirs;
    // About 1 key in 128 has a zero top byte in x or y (two chances of 1 in 256), so 5000 tries
    // practically always find one.
    for (int i = 0; i < 5000 && !theirs; ++i) {
        sm::PkeyPtr k = oracle::generate();
        const Bytes pt = oracle::public_point(k.get());
        // Byte 0 is the form byte, so x starts at byte 1 and y at byte 33.
        if (pt[1] == 0 || pt[33] == 0) theirs = std::move(k);
    }
    ASSERT_TRUE(theirs) << "no key with a short coordinate found";
    sm::EcKeyPtr key = oracle::ours(theirs.get());
    const Bytes der = our_sign_der(key.get(), "short");
    EXPECT_TRUE(oracle::verify(theirs.get(), der, "short"));
    EXPECT_EQ(1, our_verify_der(key.get(), oracle::sign(theirs.get(), "short"), "short"));
}

TEST_F(Sm2, ZStartsWithEntl) {
    // Z over ENTL 0x0080 and the default identity, written out by hand with
    // OpenSSL's SM3.
    const Bytes pt = oracle::public_point(theirs.get());
    // ENTL is the identity length in bits: 16 characters * 8 = 128 = 0x0080. The explicit length 2
    // is needed because the literal starts with a zero byte, which would otherwise end it.
    Bytes in = Bytes("\x00\x80", 2) + "1234567812345678";
    // The input ends up as 2 + 16 + 4 * 32 + 64 = 210 bytes; the public key goes in without its
    // form byte.
    for (const unsigned char* c : {EC_SM2_a, EC_SM2_b, EC_SM2_Gx, EC_SM2_Gy})
        in.append(reinterpret_cast<const char*>(c), 32);
    in += pt.substr(1);
    unsigned char z[32];
    ASSERT_EQ(32, EC_SM2_ComputeZ(key.get(), nullptr, sm::EVP_sm3(), 1, z));
    EXPECT_EQ(oracle::sm3(in), Bytes(reinterpret_cast<char*>(z), 32));
    // The fourth argument changes from 1 to 0 here, and Z must stay the same.
    ASSERT_EQ(32, EC_SM2_ComputeZ(key.get(), nullptr, sm::EVP_sm3(), 0, z));
    EXPECT_EQ(oracle::sm3(in), Bytes(reinterpret_cast<char*>(z), 32));
}

TEST_F(Sm2, OutOfRangeSignaturesAreRejected) {
    const Bytes msg = "m";
    const Bytes good = oracle::der_to_raw(our_sign_der(key.get(), msg));
    const Bytes n(reinterpret_cast<const char*>(EC_SM2_n), 32);
    const Bytes zero(32, '\0');
    const Bytes r = good.substr(0, 32), s = good.substr(32);
    // Both r and s must lie in 1 to n - 1, so 0 and n are the nearest values outside. The last
    // entry swaps two values that are in range, so only the signature equation can reject it.
    for (const Bytes& raw : {zero + s, r + zero, n + s, r + n, s + r}) {
        EXPECT_EQ(0, our_verify_der(key.get(), oracle::raw_to_der(raw), msg));
    }
    // The untouched pair goes through the same conversion and passes, so the rejections above do
    // not come from raw_to_der.
    EXPECT_EQ(1, our_verify_der(key.get(), oracle::raw_to_der(good), msg));
    // A missing signature object is an error, -1, and not a mismatch, 0.
    EXPECT_EQ(-1, EC_SM2_verify(key.get(), nullptr, u8(msg), 1, nullptr, sm::EVP_sm3()));
}

TEST_F(Sm2, SigningNeedsThePrivateKey) {
    const Bytes pt = oracle::public_point(theirs.get());
    oracle::Bn x(BN_bin2bn(u8(pt) + 1, 32, nullptr)), y(BN_bin2bn(u8(pt) + 33, 32, nullptr));
    sm::EcKeyPtr pub(EC_KEY_from_BN(x.get(), y.get(), nullptr));
    sm::SigPtr sig(EC_SM2_SIG_new());
    // A new signature object must already own its r and s.
    ASSERT_TRUE(pub && sig && sig->r && sig->s);
    // The first three bytes of the point merely serve as a message; the refusal must come from the
    // absent private key.
    EXPECT_EQ(0, EC_SM2_sign(pub.get(), nullptr, u8(pt), 3, sig.get(), sm::EVP_sm3()));
}

TEST_F(Sm2, OurCipherTextDecryptsWithOpenSsl) {
    // With 32 bytes of key stream per SM3 call, these lengths use part of one block, exactly one
    // block, and 31 full blocks plus 8 bytes.
    for (const Bytes& msg : {Bytes("k"), Bytes(32, '\x5a'), Bytes(1000, 'z')}) {
        const Bytes ct = our_encrypt(key.get(), msg);
        // The overhead is 97 bytes: 65 for the uncompressed point C1 and 32 for the SM3 digest C3.
        ASSERT_EQ(msg.size() + 97, ct.size());
        EXPECT_EQ('\x04', ct[0]);
        Bytes back;
        ASSERT_TRUE(oracle::decrypt(theirs.get(), oracle::raw_to_asn1(ct), &back));
        EXPECT_EQ(msg, back);
        ASSERT_EQ(int(msg.size()), our_decrypt(key.get(), ct, &back));
        EXPECT_EQ(msg, back);
    }
}

TEST_F(Sm2, OpenSslCipherTextDecryptsWithOurs) {
    const Bytes msg = "thirty-two bytes of plain text..";
    const Bytes ct = oracle::asn1_to_raw(oracle::encrypt(theirs.get(), msg));
    ASSERT_EQ(msg.size() + 97, ct.size());
    Bytes back;
    // A null output buffer asks for the plain text length only.
    EXPECT_EQ(int(msg.size()),
              EC_SM2_decrypt(key.get(), u8(ct), ct.size(), nullptr, sm::EVP_sm3()));
    ASSERT_EQ(int(msg.size()), our_decrypt(key.get(), ct, &back));
    EXPECT_EQ(msg, back);
}

TEST_F(Sm2, DamagedCipherTextsFailWithoutWriting) {
    const Bytes ct = our_encrypt(key.get(), "secret message");
    Bytes c1 = ct;
    // C1 takes bytes 0 to 64, so this is the last byte of y.
    c1[64] = char(c1[64] ^ 1);  // y of C1 off the curve
    Bytes c3 = ct;
    // C3 takes bytes 65 to 96, so this damages the stored digest and leaves the point valid.
    c3[70] = char(c3[70] ^ 1);
    Bytes c2 = ct;
    // The last byte belongs to C2. The point is still good, but the decrypted text no longer
    // matches the digest in C3.
    c2[ct.size() - 1] = char(c2[ct.size() - 1] ^ 1);
    Bytes form = ct;
    form[0] = 0x02;
    // The shortened inputs are a point and digest with no C2 (97 bytes), one byte less than that,
    // and nothing at all.
    for (const Bytes& bad : {c1, c3, c2, form, ct.substr(0, 97), ct.substr(0, 96), Bytes()}) {
        Bytes out;
        // Starts as true so that the check below passes only if our_decrypt really sets it to
        // false.
        bool written = true;
        EXPECT_EQ(0, our_decrypt(key.get(), bad, &out, &written)) << bad.size();
        EXPECT_FALSE(written);
    }
}

TEST_F(Sm2, EmptyMessageIsRefused) {
    unsigned char out[200];
    // The message pointer is valid and only the length is 0, so the length alone must cause the
    // refusal, for the size query and for the real call alike.
    EXPECT_EQ(0, EC_SM2_encrypt(key.get(), out, 0, nullptr, sm::EVP_sm3()));
    EXPECT_EQ(0, EC_SM2_encrypt(key.get(), out, 0, out, sm::EVP_sm3()));
}

// The key stream is the X9.63 KDF with SM3: OpenSSL's X963KDF is the oracle.
TEST(Sm2Kdf, MatchesX963WithSm3) {
    const Bytes z = oracle::unhex(
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
        "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
    ASSERT_NE(nullptr, kdf);
    // The lengths lie around the 32-byte digest: 33 needs one byte of a second block, and 100
    // needs three full blocks and 4 bytes of a fourth.
    for (size_t len : {1, 31, 32, 33, 100}) {
        EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
        // The shared secret goes in as the key with no shared info, so the hash input is just z
        // and the counter. Length 0 for the digest name means it ends at its zero byte.
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(z.data()),
                                              z.size()),
            OSSL_PARAM_construct_end()};
        Bytes want(len, '\0'), got(len, '\0');
        ASSERT_EQ(1, EVP_KDF_derive(kctx, reinterpret_cast<unsigned char*>(&want[0]), len, params));
        EVP_KDF_CTX_free(kctx);
        EXPECT_EQ(
            1, KDF(u8(z), z.size(), len, reinterpret_cast<unsigned char*>(&got[0]), sm::EVP_sm3()));
        EXPECT_EQ(want, got) << len;
    }
    EVP_KDF_free(kdf);
}

TEST(Sm2Helpers, MdBn2BinAndIsArrayZero) {
    // ret is the number of significant bytes, whatever the padding: 0x1234 gives 2 and the number
    // zero gives 0. A ret above size means that the number did not fit.
    const struct {
        const char* hex;
        int size;
        int ret;
        const char* out;
    } rows[] = {
        {"0", 4, 0, "00000000"},
        {"1234", 4, 2, "00001234"},
        {"12345678", 4, 4, "12345678"},
        {"123456789A", 4, 5, "00000000"},  // too long: only the zero fill
    };
    for (const auto& row : rows) {
        auto b = oracle::hex_bn(row.hex);
        // The 0xEE fill makes a byte that Md_bn2bin leaves unwritten show up in the comparison.
        unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(row.ret, Md_bn2bin(b.get(), buf, row.size)) << row.hex;
        EXPECT_EQ(oracle::unhex(row.out), Bytes(reinterpret_cast<char*>(buf), 4)) << row.hex;
    }
    const unsigned char z[3] = {0, 0, 0}, nz[3] = {0, 0, 1};
    EXPECT_EQ(1, IsArrayZero(z, 3));
    // An array of length 0 counts as zero although its first bytes are not looked at.
    EXPECT_EQ(1, IsArrayZero(nz, 0));
    EXPECT_EQ(0, IsArrayZero(nz, 3));
}

TEST(Sm2Sig, DerForm) {
    sm::SigPtr sig(EC_SM2_SIG_new());
    ASSERT_TRUE(sig && sig->r && sig->s);
    BN_set_word(sig->r, 0x80);  // needs a leading zero byte in DER
    BN_set_word(sig->s, 1);
    unsigned char* der = nullptr;
    const int len = i2d_EC_SM2_SIG(sig.get(), &der);
    // The sequence holds 7 bytes: 02 02 00 80 for r, where the 00 keeps the number positive, and
    // 02 01 01 for s.
    EXPECT_EQ(oracle::unhex("300702020080020101"),
              Bytes(reinterpret_cast<char*>(der), size_t(len)));
    OPENSSL_free(der);
    const Bytes junk = oracle::unhex("3006020100020100ff");
    const unsigned char* p = u8(junk);
    // Only 5 of the 9 bytes are offered, which ends right after the first integer while the header
    // promises 6 bytes of content. The parser must fail and not read on.
    sm::SigPtr parsed(d2i_EC_SM2_SIG(nullptr, &p, 5));
    EXPECT_FALSE(parsed);
}

}  // namespace
