// Every signing call of the software token, each signature checked by
// OpenSSL's own SM2 and RSA; digests and the enveloped key-pair import.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstring>
#include <functional>

#include "OsslPtr.h"  // the token's own copy: these tests stay clear of the service
#include "SkfFixture.h"

namespace softskf_test {
namespace {

// Both sides must use the same ID, because Z, the hash that SM2 puts in front of the message,
// depends on it. The array has 17 bytes with its terminator, so callers pass the length 16 by
// hand; sizeof would take the zero byte into Z and no signature would match.
const char kId[] = "1234567812345678";

using PCtx = OsslPtr<EVP_PKEY_CTX>;
using MdCtx = OsslPtr<EVP_MD_CTX>;

// Gives the uncompressed point: one form byte, then X at offset 1 and Y at offset 33, 32 bytes
// each, 65 in all. Callers cut X and Y out by these offsets.
std::string pubPoint(EVP_PKEY* key) {
    unsigned char pt[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pt, sizeof pt, &len);
    return bytes(pt, len);
}

// The key as an OpenSSL SM2 key, whatever type the certificate decoder chose.
PKey asSm2(EVP_PKEY* key) {
    // OpenSSL chooses the signature scheme by key type, so a key decoded as plain EC on the SM2
    // curve would be checked as ECDSA. Building the key anew from its public point makes the type
    // SM2 for certain. The builder may refer to the bytes of pt until OSSL_PARAM_BLD_to_param has
    // run, so pt has to stay alive until then.
    std::string pt = pubPoint(key);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pt.data(), pt.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    PCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* out = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    // Imports the public half alone, which is enough for verifying and encrypting. If the import
    // fails, out stays null and the caller gets an empty PKey.
    EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return PKey(out);
}

// r and s from a signature blob whose values must sit in the given half.
std::string sigDer(const ECCSIGNATUREBLOB& blob, bool firstHalf) {
    // The r and s fields hold 64 bytes each, but a 256-bit value fills only 32. With firstHalf
    // false, the value is read from offset 32 and bytes 0 to 31 must be zero; with true it is the
    // other way round. A value in the wrong half therefore fails here, before any signature check.
    const std::string zero(32, '\0');
    size_t used = firstHalf ? 0 : 32, unused = firstHalf ? 32 : 0;
    EXPECT_EQ(bytes(blob.r + unused, 32), zero);
    EXPECT_EQ(bytes(blob.s + unused, 32), zero);
    // ECDSA_SIG_set0 hands both numbers over to sig, so the single ECDSA_SIG_free below releases
    // them too; freeing them separately would be a double free.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(blob.r + used, 32, nullptr),
                   BN_bin2bn(blob.s + used, 32, nullptr));
    // A null der makes OpenSSL allocate the buffer, which is why OPENSSL_free follows. The length
    // has to come from the call: DER drops leading zero bytes and adds one when the top bit is
    // set, so it differs between signatures.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig, &der);
    std::string out = bytes(der, static_cast<size_t>(len));
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    return out;
}

// SM2 signature over a message: OpenSSL computes Z and e itself.
bool verifyMessage(EVP_PKEY* key, const std::string& msg, const std::string& der) {
    PKey sm2 = asSm2(key);
    MdCtx md(EVP_MD_CTX_new());
    // A context given to EVP_MD_CTX_set_pkey_ctx stays the property of the caller, hence the raw
    // pointer and the explicit free. The ID is set before the verification starts because Z goes
    // into the hash ahead of the first message byte.
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(sm2.get(), nullptr);
    EVP_PKEY_CTX_set1_id(pctx, kId, 16);
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx);
    bool ok =
        EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, sm2.get()) == 1 &&
        EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                         reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
    // Detaching comes before the free, so that md does not hold a dangling pointer when its own
    // destructor runs at the end of the function.
    EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// SM2 signature over a given digest e.
bool verifyDigest(EVP_PKEY* key, const std::string& e, const std::string& der) {
    // No digest is configured on this context, so OpenSSL takes the input as e itself and neither
    // Z nor the ID plays a part. A signature over a message passes here when e is SM3(Z || M), and
    // fails for plain SM3(M).
    PKey sm2 = asSm2(key);
    PCtx ctx(EVP_PKEY_CTX_new(sm2.get(), nullptr));
    return EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()),
                           der.size(), reinterpret_cast<const unsigned char*>(e.data()),
                           e.size()) == 1;
}

// The digest named by md has to agree twice: it hashes msg and it is the algorithm expected inside
// the signature's DigestInfo. A pass thus also proves which hash the token picked, which the tests
// on default and configured digests rely on. The padding is PKCS #1 v1.5, OpenSSL's default for
// RSA keys.
bool verifyRsa(EVP_PKEY* key, const EVP_MD* md, const std::string& msg, const std::string& sig) {
    MdCtx ctx(EVP_MD_CTX_new());
    return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

std::string digest(const EVP_MD* md, const std::string& msg) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(msg.data(), msg.size(), out, &len, md, nullptr);
    return bytes(out, len);
}

// Fixture for the signing tests. A test calls openSm2 first, which opens the container, logs in
// and fills the two public keys from the certificates; signatures are then checked against these
// keys and not against what the token says of itself. The RSA fixture below reuses the helpers and
// leaves these two keys empty.
class SoftSkfSign : public TokenTest {
protected:
    // Returns void because the ASSERT macros need that. The signing key and the encryption key are
    // kept apart so that a test can tell which pair made a signature.
    void openSm2() {
        open("dev0", "app0", "sm2");
        login();
        m_signKey = testsupport::certPublicKey(exportCert(true));
        m_encKey = testsupport::certPublicKey(exportCert(false));
        ASSERT_TRUE(m_signKey && m_encKey);
    }

    // Exports the public key of the signing pair in the token's own layout, ready to be handed
    // back to its digest and verify calls. On entry len is the room in the blob.
    ECCPUBLICKEYBLOB signBlob() {
        ECCPUBLICKEYBLOB blob;
        ULONG len = sizeof blob;
        EXPECT_EQ(
            SKF_FN(m_lib, SKF_ExportPublicKey)(m_cont, TRUE, reinterpret_cast<BYTE*>(&blob), &len),
            SAR_OK);
        return blob;
    }

    // Opens a digest on the device, feeds `msg` and returns the handle.
    HANDLE hashOf(ULONG alg, ECCPUBLICKEYBLOB* pub, const std::string& msg, std::string* out) {
        // Two modes share this call. With pub, the 16-byte ID goes along and the token hashes Z
        // before the message; without it, ID and length are null and 0 and the result is the plain
        // hash. The handle comes back still open, because the sign-hash calls read the digest from
        // it, so the caller has to close it.
        HANDLE h = nullptr;
        EXPECT_EQ(
            SKF_FN(m_lib, SKF_DigestInit)(
                m_dev, alg, pub, pub ? reinterpret_cast<BYTE*>(const_cast<char*>(kId)) : nullptr,
                pub ? 16 : 0, &h),
            SAR_OK);
        BYTE buf[256];
        ULONG len = sizeof buf;
        EXPECT_EQ(
            SKF_FN(m_lib, SKF_Digest)(h, reinterpret_cast<BYTE*>(const_cast<char*>(msg.data())),
                                      static_cast<ULONG>(msg.size()), buf, &len),
            SAR_OK);
        if (out) *out = bytes(buf, len);
        return h;
    }

    PKey m_signKey, m_encKey;
};

// SKF_ECCSignData decides by length: exactly 32 bytes are taken as a finished digest e, any other
// length tried here is a message that is hashed with Z first. The two Ex calls hash 32 bytes as
// well. The lengths 0, 3, 33 and 1000 lie on both sides of the special case.
TEST_F(SoftSkfSign, EccSigningCallsPreprocessAsDocumented) {
    openSm2();
    using SignFn = ULONG (*)(HCONTAINER, BYTE*, ULONG, PECCSIGNATUREBLOB);
    // inputIsDigest picks the check: true compares the input as e, false lets OpenSSL compute Z
    // and the hash. A call that chose the wrong treatment would still return SAR_OK, and the
    // signature check is what catches it.
    struct Case {
        const char* name;
        SignFn fn;
        size_t len;
        bool inputIsDigest;
    } cases[] = {
        {"ECCSignData 32", SKF_FN(m_lib, SKF_ECCSignData), 32, true},
        {"ECCSignData 3", SKF_FN(m_lib, SKF_ECCSignData), 3, false},
        {"ECCSignData 0", SKF_FN(m_lib, SKF_ECCSignData), 0, false},
        {"ECCSignData 33", SKF_FN(m_lib, SKF_ECCSignData), 33, false},
        {"ECCSignData 1000", SKF_FN(m_lib, SKF_ECCSignData), 1000, false},
        {"SM2SignDataEx 32", SKF_FN(m_lib, SKF_SM2SignDataEx), 32, false},
        {"SM2SignDataEx 3", SKF_FN(m_lib, SKF_SM2SignDataEx), 3, false},
        {"ECCSignDataEx 32", SKF_FN(m_lib, SKF_ECCSignDataEx), 32, false},
        {"ECCSignDataEx 5", SKF_FN(m_lib, SKF_ECCSignDataEx), 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string msg(c.len, '\0');
        // The letters repeat after 26, so index 26 is 'a' again. For length 0 the loop does
        // nothing, and &msg[0] below still points at the string's terminator, so the token gets a
        // non-null pointer with length 0.
        for (size_t i = 0; i < c.len; ++i) msg[i] = static_cast<char>('a' + i % 26);
        if (c.len > 1) msg[1] = '\0';  // a zero byte is data too
        ECCSIGNATUREBLOB sig;
        ASSERT_EQ(c.fn(m_cont, reinterpret_cast<BYTE*>(&msg[0]), static_cast<ULONG>(c.len), &sig),
                  SAR_OK);
        std::string der = sigDer(sig, false);
        if (c.inputIsDigest) EXPECT_TRUE(verifyDigest(m_signKey.get(), msg, der));
        else EXPECT_TRUE(verifyMessage(m_signKey.get(), msg, der));
    }
}

TEST_F(SoftSkfSign, FirstHalfSettingMovesSignatureValues) {
    openSm2();
    // The setting is changed while the container is open, and the very next signature has to
    // follow it without reopening. Passing true to sigDer then also requires that the second
    // halves are zero.
    ASSERT_EQ(admin({"set", "ecc-half", "first"}).status, 0);
    std::string msg = "abc";
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_FN(m_lib, SKF_ECCSignData)(m_cont, reinterpret_cast<BYTE*>(&msg[0]), 3, &sig),
              SAR_OK);
    EXPECT_TRUE(verifyMessage(m_signKey.get(), msg, sigDer(sig, true)));
}

TEST_F(SoftSkfSign, DeviceDigestsMatchOpenssl) {
    openSm2();
    std::string msg = "message for the token digest", out;
    struct Case {
        ULONG alg;
        const EVP_MD* md;
    } cases[] = {{SGD_SM3, EVP_sm3()}, {SGD_SHA1, EVP_sha1()}, {SGD_SHA256, EVP_sha256()}};
    // SHA-1 gives 20 bytes, the other two give 32. The comparison covers the length too, because
    // hashOf cuts its 256-byte buffer to the length the token reports.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        HANDLE h = hashOf(c.alg, nullptr, msg, &out);
        EXPECT_EQ(out, digest(c.md, msg));
        EXPECT_EQ(SKF_FN(m_lib, SKF_CloseHandle)(h), SAR_OK);
    }
    HANDLE h = nullptr;
    // An algorithm value outside the table is refused at the init call already, so there is no
    // handle to close afterwards.
    EXPECT_EQ(SKF_FN(m_lib, SKF_DigestInit)(m_dev, 3, nullptr, nullptr, 0, &h),
              static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
}

TEST_F(SoftSkfSign, EccSignHashSignsWhatTheHandleHolds) {
    openSm2();
    std::string msg = "hash handle message", e;
    // SM3 with public key and ID: e = SM3(Z || M), so the signature is one over the message.
    ECCPUBLICKEYBLOB pub = signBlob();
    HANDLE h = hashOf(SGD_SM3, &pub, msg, &e);
    ECCSIGNATUREBLOB sig;
    ASSERT_EQ(SKF_FN(m_lib, SKF_ECCSignHash)(m_cont, TRUE, h, &sig), SAR_OK);
    // The same signature is checked by two routes: OpenSSL hashes the message with Z itself, and
    // the digest read from the handle is used directly as e. Both pass only if the token's Z
    // agrees with OpenSSL's and the signature was made over exactly the digest in the handle.
    EXPECT_TRUE(verifyMessage(m_signKey.get(), msg, sigDer(sig, false)));
    EXPECT_TRUE(verifyDigest(m_signKey.get(), e, sigDer(sig, false)));
    SKF_FN(m_lib, SKF_CloseHandle)(h);

    // Plain SM3, encryption key pair.
    h = hashOf(SGD_SM3, nullptr, msg, &e);
    // FALSE selects the encryption pair. No Z went into this digest, so the check uses plain SM3
    // of the message. The EXPECT_FALSE that follows rules out that the token ignored the flag and
    // signed with the signing key.
    ASSERT_EQ(SKF_FN(m_lib, SKF_ECCSignHash)(m_cont, FALSE, h, &sig), SAR_OK);
    EXPECT_TRUE(verifyDigest(m_encKey.get(), digest(EVP_sm3(), msg), sigDer(sig, false)));
    EXPECT_FALSE(verifyDigest(m_signKey.get(), digest(EVP_sm3(), msg), sigDer(sig, false)));
    SKF_FN(m_lib, SKF_CloseHandle)(h);
    // h was closed just above, so the handle value is stale; the call must notice this and not
    // sign a leftover digest.
    EXPECT_EQ(SKF_FN(m_lib, SKF_ECCSignHash)(m_cont, TRUE, h, &sig),
              static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

TEST_F(SoftSkfSign, EccVerifyAcceptsOnlyTheRightSignature) {
    openSm2();
    ECCPUBLICKEYBLOB pub = signBlob();
    std::string msg = "verify me";
    ECCSIGNATUREBLOB sig;
    // The message has 9 bytes, so both signing and verifying take the hash-with-Z route and not
    // the 32-byte digest route.
    ASSERT_EQ(SKF_FN(m_lib, SKF_ECCSignData)(m_cont, reinterpret_cast<BYTE*>(&msg[0]), 9, &sig),
              SAR_OK);
    auto verify = SKF_FN(m_lib, SKF_ECCVerify);
    EXPECT_EQ(verify(m_dev, &pub, reinterpret_cast<BYTE*>(&msg[0]), 9, &sig), SAR_OK);
    // By default s occupies bytes 32 to 63, so index 63 is its lowest byte and the flip changes s
    // by one. A flip in bytes 0 to 31 would hit the padding instead of the value.
    sig.s[63] ^= 1;
    EXPECT_EQ(verify(m_dev, &pub, reinterpret_cast<BYTE*>(&msg[0]), 9, &sig), SAR_FAIL);
}

// Fixture that starts every test with the RSA container open and logged in. m_key is the public
// key of its signing certificate, used by OpenSSL to check what the token signs.
class SoftSkfRsa : public SoftSkfSign {
protected:
    void SetUp() override {
        SoftSkfSign::SetUp();
        open("dev0", "app0", "rsa");
        login();
        m_key = testsupport::certPublicKey(exportCert(true));
        ASSERT_TRUE(m_key);
    }

    // Runs a sized call the way callers do: a null buffer asks for the length, then a buffer of
    // that length takes the signature. If the length query fails the result is empty and no
    // failure is recorded here; the caller's check of the signature then fails. expect applies to
    // the second call alone.
    std::string sign(const std::function<ULONG(BYTE*, ULONG*)>& call, ULONG expect = SAR_OK) {
        ULONG len = 0;
        if (call(nullptr, &len) != SAR_OK) return "";
        std::string sig(len, '\0');
        EXPECT_EQ(call(reinterpret_cast<BYTE*>(&sig[0]), &len), expect);
        sig.resize(len);
        return sig;
    }

    PKey m_key;
};

TEST_F(SoftSkfRsa, RsaSignDataSignsDigestInfoAsIsAndHashesEverythingElse) {
    auto rsaSign = SKF_FN(m_lib, SKF_RSASignData);
    std::string msg = "RSA message";
    // SHA-256 DigestInfo, written out from PKCS #1.
    std::string info =
        std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                    19) +
        digest(EVP_sha256(), msg);
    // Turns an input string into the two-argument callable that sign() runs twice. The inner
    // lambda keeps referring to the caller's string, which is why the parameter is a non-const
    // reference: it cannot bind to a temporary, and the call needs a mutable pointer anyway.
    auto call = [&](std::string& in) {
        return [&](BYTE* b, ULONG* l) {
            return rsaSign(m_cont, reinterpret_cast<BYTE*>(&in[0]), static_cast<ULONG>(in.size()),
                           b, l);
        };
    };
    // info has 51 bytes, 19 of prefix and 32 of digest; its second byte 0x31 is 49, the bytes
    // after the two-byte header. The prefix needs its explicit length because it contains a zero
    // byte. Hashing info again would make the SHA-256 check below fail, so a pass shows it was
    // signed as it is.
    std::string sig = sign(call(info));
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(verifyRsa(m_key.get(), EVP_sha256(), msg, sig));

    // This text is no DigestInfo, so the token hashes it, with SHA-1 while the setting below is
    // untouched.
    sig = sign(call(msg));
    EXPECT_TRUE(verifyRsa(m_key.get(), EVP_sha1(), msg, sig));
    // A DigestInfo with a trailing byte is not one: it is hashed like any data.
    std::string longer = info + "x";
    sig = sign(call(longer));
    EXPECT_TRUE(verifyRsa(m_key.get(), EVP_sha1(), longer, sig));

    ASSERT_EQ(admin({"set", "rsa-digest", "sha256"}).status, 0);
    sig = sign(call(msg));
    EXPECT_TRUE(verifyRsa(m_key.get(), EVP_sha256(), msg, sig));

    RSAPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    ASSERT_EQ(SKF_FN(m_lib, SKF_ExportPublicKey)(m_cont, TRUE, reinterpret_cast<BYTE*>(&pub), &len),
              SAR_OK);
    // The signature at hand is the SHA-256 one made after the setting changed, so the token's own
    // verify must work with the same configured digest as its signing call.
    EXPECT_EQ(SKF_FN(m_lib, SKF_RSAVerify)(m_dev, &pub, reinterpret_cast<BYTE*>(&msg[0]),
                                           static_cast<ULONG>(msg.size()),
                                           reinterpret_cast<BYTE*>(&sig[0]), 256),
              SAR_OK);
    // One flipped bit must be enough for a refusal. Only inequality with SAR_OK is asked for, so
    // the error code is left open.
    sig[10] ^= 1;
    EXPECT_NE(SKF_FN(m_lib, SKF_RSAVerify)(m_dev, &pub, reinterpret_cast<BYTE*>(&msg[0]),
                                           static_cast<ULONG>(msg.size()),
                                           reinterpret_cast<BYTE*>(&sig[0]), 256),
              SAR_OK);
}

TEST_F(SoftSkfRsa, RsaSignDataExHashesWithTheAlgorithmGiven) {
    auto signEx = SKF_FN(m_lib, SKF_RSASignDataEx);
    std::string msg = "extension message";
    struct Case {
        ULONG alg;
        const EVP_MD* md;
    } cases[] = {{SGD_SHA1, EVP_sha1()}, {SGD_MD5, EVP_md5()}, {SGD_SHA256, EVP_sha256()}};
    // The token hashes the message with the algorithm passed in, and verifyRsa would reject a
    // signature whose DigestInfo names another one. A silent fall back to the default digest would
    // therefore show up for MD5 and SHA-256.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alg);
        BYTE buf[2048] = {0};
        ULONG len = sizeof buf;
        ASSERT_EQ(signEx(m_cont, c.alg, reinterpret_cast<BYTE*>(&msg[0]),
                         static_cast<ULONG>(msg.size()), buf, &len),
                  SAR_OK);
        EXPECT_TRUE(verifyRsa(m_key.get(), c.md, msg, bytes(buf, len)));
    }
    // Unsupported algorithm values must give an error and no signature with some other digest.
    for (ULONG alg : {0u, 1u, 5u}) {
        BYTE buf[2048];
        ULONG len = sizeof buf;
        EXPECT_EQ(signEx(m_cont, alg, reinterpret_cast<BYTE*>(&msg[0]), 3, buf, &len),
                  static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
    }
}

TEST_F(SoftSkfRsa, RsaSignHashSignsTheHandleDigestAsDigestInfo) {
    std::string msg = "rsa hash handle";
    for (auto c :
         {std::make_pair(SGD_SHA256, EVP_sha256()), std::make_pair(SGD_SHA1, EVP_sha1())}) {
        HANDLE h = hashOf(c.first, nullptr, msg, nullptr);
        // sign() uses the same handle twice, once for the length and once for the signature, so
        // the length query must leave the digest in the handle usable.
        std::string sig = sign([&](BYTE* b, ULONG* l) {
            return SKF_FN(m_lib, SKF_RSASignHash)(m_cont, TRUE, h, b, l);
        });
        EXPECT_TRUE(verifyRsa(m_key.get(), c.second, msg, sig));
        SKF_FN(m_lib, SKF_CloseHandle)(h);
    }
    // The RSA container has no encryption key pair; an SM2 call on it is refused.
    HANDLE h = hashOf(SGD_SHA1, nullptr, msg, nullptr);
    ULONG len = 0;
    // The missing key pair is reported on the length query already, so a null buffer is enough to
    // see the error.
    EXPECT_EQ(SKF_FN(m_lib, SKF_RSASignHash)(m_cont, FALSE, h, nullptr, &len),
              static_cast<ULONG>(SAR_KEYNOTFOUNTERR));
    SKF_FN(m_lib, SKF_CloseHandle)(h);
    ECCSIGNATUREBLOB sig;
    EXPECT_EQ(SKF_FN(m_lib, SKF_ECCSignData)(m_cont, reinterpret_cast<BYTE*>(&msg[0]), 3, &sig),
              static_cast<ULONG>(SAR_KEYINFOTYPEERR));
}

// Builds the envelope of GM/T 0016 with OpenSSL: a new SM2 key pair whose
// private key is SM4-ECB encrypted under a random key, that key SM2-encrypted
// to `wrapKey`. 32-byte values go to the first half of their fields.
std::vector<unsigned char> envelope(EVP_PKEY* wrapKey, EVP_PKEY* newKey) {
    unsigned char sym[16];
    RAND_bytes(sym, sizeof sym);
    BIGNUM* d = nullptr;
    // A null d lets OpenSSL allocate the number. It is written out at a fixed 32 bytes, since a
    // private key with leading zero bytes would otherwise come out shorter and shift everything
    // behind it.
    EVP_PKEY_get_bn_param(newKey, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    unsigned char dBytes[32], encD[48];
    BN_bn2binpad(d, dBytes, 32);
    BN_clear_free(d);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, sym, nullptr);
    // The 32 bytes are exactly two cipher blocks, so padding is off and encD receives 32 bytes.
    // With padding on, a third block would follow, and the blob field takes no such block.
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, encD, &l1, dBytes, 32);
    EVP_EncryptFinal_ex(c, encD + l1, &l2);
    EVP_CIPHER_CTX_free(c);

    // The wrapping key came from a certificate, and encryption depends on the key type just as
    // verification does, so it is converted first.
    PKey sm2 = asSm2(wrapKey);
    PCtx ctx(EVP_PKEY_CTX_new(sm2.get(), nullptr));
    unsigned char der[256];
    size_t derLen = sizeof der;
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_encrypt(ctx.get(), der, &derLen, sym, sizeof sym);
    // SEQUENCE { INTEGER x, INTEGER y, OCTET STRING hash, OCTET STRING cipher }
    const unsigned char* p = der;
    // OpenSSL returns the ciphertext as DER while the blob wants bare fields, so the sequence is
    // taken apart here. The parser advances p, not der.
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(derLen));
    // The blob ends in a variable-length ciphertext, so 16 bytes are added for the wrapped key.
    // Zero filling leaves the unused halves of the 64-byte fields as zero.
    std::vector<unsigned char> out(sizeof(ENVELOPEDKEYBLOB) + 16, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(out.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SMS4_ECB;
    env->ulBits = 256;
    std::memcpy(env->cbEncryptedPriKey, encD, 32);
    std::string pt = pubPoint(newKey);
    env->PubKey.BitLen = 256;
    // Offset 1 skips the form byte of the point; X ends at byte 32 and Y starts at 33.
    std::memcpy(env->PubKey.XCoordinate, pt.data() + 1, 32);
    std::memcpy(env->PubKey.YCoordinate, pt.data() + 33, 32);
    // A DER INTEGER may be shorter than 32 bytes or carry an extra leading zero, so its raw bytes
    // cannot be copied. Going through a BIGNUM gives exactly 32 bytes each time.
    for (int i = 0; i < 2; ++i) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        BN_bn2binpad(bn, i == 0 ? env->ECCCipherBlob.XCoordinate : env->ECCCipherBlob.YCoordinate,
                     32);
        BN_free(bn);
    }
    ASN1_OCTET_STRING* hash = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    ASN1_OCTET_STRING* cipher = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    std::memcpy(env->ECCCipherBlob.HASH, ASN1_STRING_get0_data(hash), 32);
    // SM2 ciphertext is as long as its plaintext, so the 16-byte key gives 16 bytes, which is what
    // the copy below and the extra room in out count on.
    env->ECCCipherBlob.CipherLen = static_cast<ULONG>(ASN1_STRING_length(cipher));
    std::memcpy(env->ECCCipherBlob.Cipher, ASN1_STRING_get0_data(cipher), 16);
    // Frees the elements along with the stack. hash and cipher point into them, so the copies have
    // to be done by now.
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}

TEST_F(SoftSkfSign, ImportEccKeyPairInstallsTheEnvelopedEncryptionPair) {
    openSm2();
    PKey fresh(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    // The symmetric key is wrapped to the container's signing key, since the token opens the
    // envelope with the signing private key it already holds.
    std::vector<unsigned char> env = envelope(m_signKey.get(), fresh.get());
    auto import = SKF_FN(m_lib, SKF_ImportECCKeyPair);
    auto* blob = reinterpret_cast<ENVELOPEDKEYBLOB*>(env.data());

    // A public key that does not belong to the private key is refused.
    std::vector<unsigned char> wrong = env;
    // The flip is made in a copy, so env stays intact for the import that must succeed. A refused
    // import must not stop that later one.
    reinterpret_cast<ENVELOPEDKEYBLOB*>(wrong.data())->PubKey.XCoordinate[5] ^= 1;
    EXPECT_EQ(import(m_cont, reinterpret_cast<ENVELOPEDKEYBLOB*>(wrong.data())),
              static_cast<ULONG>(SAR_INDATAERR));

    ASSERT_EQ(import(m_cont, blob), SAR_OK);
    ECCPUBLICKEYBLOB pub;
    ULONG len = sizeof pub;
    ASSERT_EQ(
        SKF_FN(m_lib, SKF_ExportPublicKey)(m_cont, FALSE, reinterpret_cast<BYTE*>(&pub), &len),
        SAR_OK);
    // The envelope carried X in the first half of its field, the export shows it in the second,
    // which is the token's default. substr(1, 32) is X without the form byte.
    EXPECT_EQ(bytes(pub.XCoordinate + 32, 32), pubPoint(fresh.get()).substr(1, 32));
    EXPECT_EQ(exportCert(false), "");  // the old encryption certificate no longer fits

    std::string msg = "after import";
    HANDLE h = hashOf(SGD_SM3, nullptr, msg, nullptr);
    ECCSIGNATUREBLOB sig;
    // The export proved only the public half. Signing with the encryption pair and checking
    // against the new key shows that the private key was decrypted and stored correctly.
    ASSERT_EQ(SKF_FN(m_lib, SKF_ECCSignHash)(m_cont, FALSE, h, &sig), SAR_OK);
    EXPECT_TRUE(verifyDigest(fresh.get(), digest(EVP_sm3(), msg), sigDer(sig, false)));
    SKF_FN(m_lib, SKF_CloseHandle)(h);

    // Into an RSA container: refused.
    open("dev0", "app0", "rsa");
    login();
    EXPECT_EQ(import(m_cont, blob), static_cast<ULONG>(SAR_KEYUSAGEERR));
}

// An RSAPRIVATEKEYBLOB of `key`, SM4-ECB encrypted under a random key that is
// wrapped with PKCS #1 v1.5 to `wrapKey`.
void rsaEnvelope(EVP_PKEY* wrapKey, EVP_PKEY* key, std::string& wrapped, std::string& data) {
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    blob.AlgID = SGD_RSA;
    blob.BitLen = static_cast<ULONG>(EVP_PKEY_get_bits(key));
    // Pairs each OpenSSL parameter name with its blob field, so that one loop can write all eight
    // numbers at their full field width.
    struct Field {
        const char* name;
        BYTE* out;
        size_t size;
    } fields[] = {{OSSL_PKEY_PARAM_RSA_N, blob.Modulus, sizeof blob.Modulus},
                  {OSSL_PKEY_PARAM_RSA_E, blob.PublicExponent, sizeof blob.PublicExponent},
                  {OSSL_PKEY_PARAM_RSA_D, blob.PrivateExponent, sizeof blob.PrivateExponent},
                  {OSSL_PKEY_PARAM_RSA_FACTOR1, blob.Prime1, sizeof blob.Prime1},
                  {OSSL_PKEY_PARAM_RSA_FACTOR2, blob.Prime2, sizeof blob.Prime2},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT1, blob.Prime1Exponent, sizeof blob.Prime1Exponent},
                  {OSSL_PKEY_PARAM_RSA_EXPONENT2, blob.Prime2Exponent, sizeof blob.Prime2Exponent},
                  {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, blob.Coefficient, sizeof blob.Coefficient}};
    for (const auto& f : fields) {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(key, f.name, &bn);
        // A number shorter than its field gets leading zeros: a 128-byte modulus in a 256-byte
        // field starts at byte 128. The token reads the fields by this alignment.
        BN_bn2binpad(bn, f.out, static_cast<int>(f.size));  // big-endian, right-aligned
        BN_clear_free(bn);
    }
    std::string plain = bytes(&blob, sizeof blob);
    // Rounds up to whole cipher blocks, so a size of 1164 would become 1168, and a size already
    // divisible by 16 stays. Padding is off below, so the data must fill whole blocks, and the
    // ciphertext then fits data exactly.
    plain.resize((plain.size() + 15) / 16 * 16, '\0');
    unsigned char sym[16];
    RAND_bytes(sym, sizeof sym);
    data.assign(plain.size(), '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, sym, nullptr);
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(&data[0]), &l1,
                      reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(&data[0]) + l1, &l2);
    EVP_CIPHER_CTX_free(c);
    PCtx ctx(EVP_PKEY_CTX_new(wrapKey, nullptr));
    unsigned char out[512];
    size_t outLen = sizeof out;
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    EVP_PKEY_encrypt(ctx.get(), out, &outLen, sym, sizeof sym);
    wrapped = bytes(out, outLen);
}

TEST_F(SoftSkfRsa, ImportRsaKeyPairInstallsTheEncryptionPair) {
    // The key size travels through variable arguments and is read as size_t, so the cast is
    // needed; a plain int literal would have the wrong width.
    PKey fresh(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024)));
    std::string wrapped, data;
    rsaEnvelope(m_key.get(), fresh.get(), wrapped, data);
    auto import = SKF_FN(m_lib, SKF_ImportRSAKeyPair);
    auto call = [&](ULONG alg, std::string& w, std::string& d) {
        return import(m_cont, alg, reinterpret_cast<BYTE*>(&w[0]), static_cast<ULONG>(w.size()),
                      reinterpret_cast<BYTE*>(&d[0]), static_cast<ULONG>(d.size()));
    };
    EXPECT_EQ(call(SGD_SM1_ECB, wrapped, data), static_cast<ULONG>(SAR_NOTSUPPORTYETERR));
    std::string damaged = data;
    // The offset skips 8 bytes of algorithm and bit length, 256 of modulus and 4 of public
    // exponent, so the private exponent starts at 268 and byte 273 is hit. In ECB mode this
    // garbles the whole block, bytes 272 to 287, and leaves the others readable, so the token has
    // to check that the numbers fit together.
    damaged[8 + 256 + 4 + 5] ^= 1;  // in the private exponent
    EXPECT_EQ(call(SGD_SMS4_ECB, wrapped, damaged), static_cast<ULONG>(SAR_INDATAERR));
    ASSERT_EQ(call(SGD_SMS4_ECB, wrapped, data), SAR_OK);

    std::string msg = "signed with the imported key";
    HANDLE h = hashOf(SGD_SHA256, nullptr, msg, nullptr);
    std::string sig = sign(
        [&](BYTE* b, ULONG* l) { return SKF_FN(m_lib, SKF_RSASignHash)(m_cont, FALSE, h, b, l); });
    SKF_FN(m_lib, SKF_CloseHandle)(h);
    // The imported key has 1024 bits, so its signatures have 128 bytes; the container's signing
    // key gives 256. The length alone tells which pair was used.
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_TRUE(verifyRsa(fresh.get(), EVP_sha256(), msg, sig));
}

}  // namespace
}  // namespace softskf_test
