/*
 * Makes keys, certificates and ciphertexts with OpenSSL and verifies signatures with it, so that
 * the token's results are judged by a second implementation. The functions share no state, and the
 * failures they test for come back as an empty string, false or a null key. One 16-byte identity
 * runs through certificate signing, message verification and the computation of e, and has to be
 * the same in all three. PublicPoint supplies the key coordinates that Sm2E hashes. The encryption
 * helpers turn OpenSSL's output into flat byte strings with fixed-width parts.
 */
#include "test_util.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "codec/OsslPtr.h"

namespace testutil {

PkeyPtr NewSm2Key() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

std::string PublicPoint(EVP_PKEY* key) {
    // An uncompressed SM2 point takes 1 + 32 + 32 = 65 bytes, so the buffer has room to spare.
    unsigned char buf[128];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1)
        return std::string();
    return std::string(reinterpret_cast<char*>(buf), len);
}

// Fills in every field first and signs last, because the signature covers the encoded fields and a
// later change would invalidate it.
std::string SelfSignedSm2Cert(EVP_PKEY* key, const std::string& cn) {
    OsslPtr<X509> x(X509_new());
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    // Valid from now for 3600 seconds, which is enough for one test run.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
    X509_set_pubkey(x.get(), key);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    X509_set_issuer_name(x.get(), name);
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    ScopedEvpMdCtx ctx;
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit(ctx.get(), &pctx, sm2 ? EVP_sm3() : EVP_sha256(), nullptr, key) != 1)
        return std::string();
    // The identity enters the hash before any certificate data, so it is set between the init and
    // the signing. pctx belongs to ctx and is not freed here.
    if (sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    if (X509_sign_ctx(x.get(), ctx.get()) <= 0) return std::string();
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself, and OPENSSL_free releases it after the
    // copy.
    const int n = i2d_X509(x.get(), &der);
    std::string out(reinterpret_cast<char*>(der), n > 0 ? n : 0);
    OPENSSL_free(der);
    return out;
}

bool VerifySm2(EVP_PKEY* key, const std::string& msg, const std::string& derSig) {
    ScopedEvpMdCtx ctx;
    OsslPtr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (EVP_PKEY_CTX_set1_id(pctx.get(), "1234567812345678", 16) != 1) return false;
    // A key context attached this way stays with its creator, so pctx is still freed by its own
    // holder. It is attached before the init so that the identity is in place when Z is hashed.
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sm3(), nullptr, key) != 1) return false;
    // The result can also be 0 for a bad signature or negative for an error, and only 1 means
    // verified.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(derSig.data()),
                            derSig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

// Works on the key context without any digest step, so neither Z nor a second hash is added to e.
bool VerifySm2Digest(EVP_PKEY* key, const std::string& e, const std::string& derSig) {
    OsslPtr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!pctx || EVP_PKEY_verify_init(pctx.get()) != 1) return false;
    return EVP_PKEY_verify(pctx.get(), reinterpret_cast<const unsigned char*>(derSig.data()),
                           derSig.size(), reinterpret_cast<const unsigned char*>(e.data()),
                           e.size()) == 1;
}

// No padding mode is set, so OpenSSL's default for RSA applies, which is PKCS #1 v1.5. The digest
// is fetched by name.
bool VerifyRsa(EVP_PKEY* key, const std::string& msg, const std::string& sig, const char* digest) {
    ScopedEvpMdCtx ctx;
    if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key, nullptr) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

std::string Sm2E(EVP_PKEY* key, const std::string& msg) {
    // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), e = SM3(Z || M)
    static const unsigned char kCurve[] = {
        // a
        0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFC,
        // b
        0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09,
        0xA7, 0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94,
        0x0E, 0x93,
        // xG
        0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9,
        0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C,
        0x74, 0xC7,
        // yG
        0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21,
        0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39,
        0xF0, 0xA0};
    const std::string point = PublicPoint(key);
    // ENTL is the identity length in bits: 16 * 8 = 128 = 0x0080. The explicit length 2 keeps its
    // leading zero byte. The input totals 2 + 16 + 128 + 64 = 210 bytes, with the 04 marker of the
    // point dropped by substr(1).
    std::string z_in = std::string("\x00\x80", 2) + "1234567812345678" +
                       std::string(reinterpret_cast<const char*>(kCurve), sizeof kCurve) +
                       point.substr(1);
    unsigned char z[32], e[32];
    unsigned int n = 0;
    EVP_Digest(z_in.data(), z_in.size(), z, &n, EVP_sm3(), nullptr);
    // The message is hashed after Z in a second pass, which ties e to both the key and the
    // identity.
    std::string e_in = std::string(reinterpret_cast<char*>(z), 32) + msg;
    EVP_Digest(e_in.data(), e_in.size(), e, &n, EVP_sm3(), nullptr);
    return std::string(reinterpret_cast<char*>(e), 32);
}

}  // namespace testutil

namespace testutil {

// Encrypts to OpenSSL's DER form, then takes the four elements apart and joins them again without
// any ASN.1 framing.
std::string Sm2EncryptC1C3C2(EVP_PKEY* key, const std::string& plain) {
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    if (EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) != 1)
        return std::string();
    // The first call gives an upper bound for the size, and the second sets len to the bytes
    // really written.
    std::vector<unsigned char> der(len);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &len, in, plain.size()) != 1) return std::string();
    // SEQUENCE { x INTEGER, y INTEGER, hash OCTET STRING, cipher OCTET STRING }
    const unsigned char* p = der.data();
    long l;
    int tag, cls;
    // Moves p past the SEQUENCE header. Each d2i call below then advances p to the next element,
    // so their order must follow the structure.
    ASN1_get_object(&p, &l, &tag, &cls, long(len));
    OsslPtr<ASN1_INTEGER> x(d2i_ASN1_INTEGER(nullptr, &p, long(len)));
    OsslPtr<ASN1_INTEGER> y(d2i_ASN1_INTEGER(nullptr, &p, long(len)));
    OsslPtr<ASN1_OCTET_STRING> h(d2i_ASN1_OCTET_STRING(nullptr, &p, long(len)));
    OsslPtr<ASN1_OCTET_STRING> c(d2i_ASN1_OCTET_STRING(nullptr, &p, long(len)));
    if (!x || !y || !h || !c) return std::string();
    unsigned char xy[64];
    BIGNUM* bx = ASN1_INTEGER_to_BN(x.get(), nullptr);
    BIGNUM* by = ASN1_INTEGER_to_BN(y.get(), nullptr);
    // DER integers drop leading zeros, so an x of 31 bytes is padded back to 32 to keep the later
    // parts at fixed offsets.
    BN_bn2binpad(bx, xy, 32);
    BN_bn2binpad(by, xy + 32, 32);
    BN_free(bx);
    BN_free(by);
    return std::string("\x04", 1) + std::string(reinterpret_cast<char*>(xy), 64) +
           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(h.get())),
                       ASN1_STRING_length(h.get())) +
           std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(c.get())),
                       ASN1_STRING_length(c.get()));
}

std::string Sm4EcbEncrypt(const unsigned char key[16], const std::string& plain) {
    OsslPtr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> out(plain.size() + 16);
    int n = 0, m = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ecb(), nullptr, key, nullptr) != 1) return "";
    // With padding off, plain has to be a multiple of 16 bytes. Of 20 bytes only the first block
    // would come out, as the last 4 never fill one.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &m);
    return std::string(reinterpret_cast<char*>(out.data()), size_t(n + m));
}

std::string PrivateScalar(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return std::string();
    unsigned char buf[32];
    // Left-padded, so a scalar with leading zero bytes still gives 32 bytes.
    BN_bn2binpad(d, buf, 32);
    // Wipes the private value before releasing it.
    BN_clear_free(d);
    return std::string(reinterpret_cast<char*>(buf), 32);
}

}  // namespace testutil
