/*
 * Builds test identities and signatures directly with OpenSSL, so that the code under test is
 * compared with results it had no part in. Both identity functions generate a key and pass it to
 * make_cert, which fills in, signs and encodes the certificate. The signing functions return an
 * empty string on failure, while the certificate code does not check its OpenSSL calls.
 */
#include "CmsFixture.h"

#include "Command.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace cmstest {
namespace {

const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Length -1 takes the value up to its terminating zero. Location -1 with set 0 appends a separate
// component, so both OU entries are kept in the order added.
void add_entry(X509_NAME* name, const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
}

// Takes over the key. Without an issuer the certificate is self-signed: its own subject, key and
// extension context stand in for the issuer's.
Identity make_cert(Pkey key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key) {
    Identity id;
    id.key = std::move(key);
    id.cert.reset(X509_new());
    X509* x = id.cert.get();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(x);
    add_entry(name, "C", "CN");
    add_entry(name, "O", "Sealgate Test");
    add_entry(name, "OU", "Unit One");
    add_entry(name, "OU", "Unit Two");
    add_entry(name, "CN", cn);
    // The name is copied, so for a self-signed certificate this has to come after the subject is
    // complete.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(x, id.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
    OsslPtr<X509_EXTENSION> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "CA:FALSE"));
    X509_add_ext(x, ext.get(), -1);
    // Signing comes last because the signature covers all the fields set above. An SM2 certificate
    // made here carries an RSA signature, since its issuer is an RSA identity.
    X509_sign(x, issuer_key ? issuer_key : id.key.get(), EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    id.der.assign(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(der);
    return id;
}

}  // namespace

Identity rsa_identity(const char* cn, long serial) {
    // The key size is read as a size_t from a variable argument list, so the cast is needed: a
    // plain int could be read wrongly.
    return make_cert(Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))), cn, serial,
                     nullptr, nullptr);
}

Identity sm2_identity(const Identity& issuer, const char* cn, long serial) {
    return make_cert(Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")), cn, serial,
                     issuer.cert.get(), issuer.key.get());
}

Bytes rsa_sign(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg) {
    ScopedEvpMdCtx ctx;
    size_t len = 0;
    if (EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, u8(msg), msg.size()) != 1)
        return {};
    Bytes sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(&sig[0]), &len, u8(msg),
                       msg.size()) != 1)
        return {};
    sig.resize(len);
    return sig;
}

Bytes sm2_sign_raw(EVP_PKEY* key, const Bytes& msg) {
    static const char id[] = "1234567812345678";
    OsslPtr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(key, nullptr));
    ScopedEvpMdCtx ctx;
    if (!pctx || !ctx || EVP_PKEY_CTX_set1_id(pctx.get(), id, 16) != 1) return {};
    // The signer ID goes into the hash ahead of the message, so the context holding it is attached
    // before the signing starts. The digest context does not take ownership: pctx frees it and,
    // being declared first, outlives ctx.
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
    // Large enough for the DER form: two integers of at most 33 bytes with 2 header bytes each
    // make 70, and the sequence header brings that to 72.
    unsigned char der[128];
    size_t len = sizeof der;
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sm3(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), der, &len, u8(msg), msg.size()) != 1)
        return {};
    const unsigned char* p = der;
    OsslPtr<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
    unsigned char raw[64];
    // Pads r and s with leading zeros to 32 bytes each, so that s starts at offset 32 even when r
    // is short. DER drops such zeros.
    if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + 32, 32) != 32)
        return {};
    return Bytes(reinterpret_cast<char*>(raw), 64);
}

Bytes hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    Bytes out;
    // Reading the bytes as unsigned keeps the table index from going negative. For example, C0
    // gives the indexes 12 and 0, so "c0".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int openssl(const std::string& args, std::string* out) {
    return testsupport::run(std::string(SEALGATE_OPENSSL_BIN) + " " + args, out);
}

}  // namespace cmstest
