/*
 * Keeps one self-signed issuer per key algorithm on disk and signs end certificates with the one
 * that matches the subject's key. A request first makes sure both issuers exist, then reads the
 * matching key and certificate back from the store, builds the new certificate and returns it as
 * DER. The same builder serves both kinds: a null issuer makes a self-signed one. Nothing is
 * cached between calls, so the files in the store are the single source of the issuer.
 */
#include "TestCa.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

namespace softskf {

namespace {

// Gives the file stem of the issuer. None would fall through to "rsa", so callers sort it out
// beforehand.
const char* caBase(KeyAlg alg) { return alg == KeyAlg::Sm2 ? "sm2" : "rsa"; }

// The context tells OpenSSL where to find keys: "hash" is computed from cert's public key, and
// "keyid" is taken from issuer. The subject's key must therefore be set before this is called.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    OsslPtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so ext still belongs to this function. -1 appends at the end.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool signCert(X509* cert, EVP_PKEY* issuerKey) {
    MdCtxPtr md(EVP_MD_CTX_new());
    if (!md) return false;
    if (keyAlgOf(issuerKey) == KeyAlg::Sm2) {
        // SM2 with SM3 over the default identity.
        OsslPtr<EVP_PKEY_CTX> pctx(EVP_PKEY_CTX_new(issuerKey, nullptr));
        // The identity goes into the hash ahead of the certificate's contents, so it has to be set
        // before the digest is started. 16 is the length of the default identity without its
        // terminating null.
        if (!pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultSm2Id, 16) != 1) return false;
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, issuerKey) != 1) {
            // pctx is declared after md and is destroyed first, so md must let go of it on this
            // path too.
            EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);
            return false;
        }
        // Besides signing, this fills in the certificate's signature algorithm from the digest and
        // key in the context.
        bool ok = X509_sign_ctx(cert, md.get()) > 0;
        EVP_MD_CTX_set_pkey_ctx(md.get(), nullptr);  // pctx stays ours to free
        return ok;
    }
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, issuerKey) != 1) return false;
    return X509_sign_ctx(cert, md.get()) > 0;
}

// Builds and signs one certificate. `issuer` null means self-signed.
X509Ptr buildCert(EVP_PKEY* subjectKey, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey,
                  bool ca, bool sign, unsigned days) {
    X509Ptr cert(X509_new());
    OsslPtr<X509_NAME> name(X509_NAME_new());
    // X.509 counts versions from zero, so 2 means version 3, which extensions require.
    if (!cert || !name || X509_set_version(cert.get(), 2) != 1) return X509Ptr();
    unsigned char serial[16];
    if (!randomBytes(serial, sizeof serial)) return X509Ptr();
    // Clearing the top bit keeps the serial positive, and setting the lowest bit keeps its first
    // byte from being zero, so it has a full 16 bytes. 0x80 becomes 0x01, 0xFF becomes 0x7F.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    OsslPtr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
        return X509Ptr();
    auto text = [](const std::string& s) {
        return reinterpret_cast<const unsigned char*>(s.c_str());
    };
    // A length of -1 makes OpenSSL take the text up to its terminating null. Validity starts a day
    // (86400 seconds) in the past, which tolerates a clock running somewhat behind; 3650 days end
    // 315360000 seconds from now. The cast to long comes before the multiplication so that it
    // isn't done in unsigned.
    if (X509_NAME_add_entry_by_txt(name.get(), "C", MBSTRING_UTF8, text("CN"), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, text("sealgate softskf"), -1, -1,
                                   0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, text(cn), -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name.get()) !=
            1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400) ||
        X509_set_pubkey(cert.get(), subjectKey) != 1)
        return X509Ptr();
    // A self-signed certificate is its own issuer in the extension context as well.
    X509* iss = issuer ? issuer : cert.get();
    // ca takes precedence, so sign has no effect on an issuer certificate.
    const char* usage = ca     ? "critical,keyCertSign,cRLSign"
                        : sign ? "critical,digitalSignature,nonRepudiation"
                               : "critical,keyEncipherment,dataEncipherment,keyAgreement";
    // The authority identifier copies the subject key identifier of the issuer's certificate, so
    // issuers must carry one; that is why it is added to them too. Self-signed certificates go
    // without the authority identifier.
    if (!addExtension(cert.get(), iss, NID_basic_constraints,
                      ca ? "critical,CA:TRUE" : "CA:FALSE") ||
        !addExtension(cert.get(), iss, NID_key_usage, usage) ||
        !addExtension(cert.get(), iss, NID_subject_key_identifier, "hash") ||
        (issuer && !addExtension(cert.get(), iss, NID_authority_key_identifier, "keyid:always")))
        return X509Ptr();
    // Comes last because the signature covers the names, dates, key and extensions set above.
    if (!signCert(cert.get(), issuerKey)) return X509Ptr();
    return cert;
}

}  // namespace

// A pair is kept if both of its files exist; if one is missing, key and certificate are made anew
// so that they match. The ca folder must be there already, as writeFile creates no folders. A
// failure at SM2 leaves the RSA pair in place, and the next call skips it.
bool ensureTestCa(const TokenStore& store, std::string& err) {
    for (KeyAlg alg : {KeyAlg::Rsa, KeyAlg::Sm2}) {
        std::string base = caBase(alg);
        if (fileExists(store.caPath(base + ".key")) && fileExists(store.caPath(base + ".cer")))
            continue;
        PKeyPtr key = alg == KeyAlg::Sm2 ? generateSm2Key() : generateRsaKey(2048);
        if (!key) {
            err = "cannot generate the " + base + " CA key";
            return false;
        }
        std::string cn = alg == KeyAlg::Sm2 ? "softskf test CA SM2" : "softskf test CA RSA";
        X509Ptr cert = buildCert(key.get(), cn, nullptr, key.get(), true, true, 3650);
        // Wiped when this pass of the loop ends, on the error return as well.
        SecureBytes pem;
        pem.data = privateKeyToPem(key.get());
        if (!cert || pem.data.empty() || !writeFile(store.caPath(base + ".key"), pem.data, 0600) ||
            !writeFile(store.caPath(base + ".cer"), certToDer(cert.get()), 0644)) {
            err = "cannot create the " + base + " CA in " + store.caPath("");
            return false;
        }
    }
    return true;
}

bool issueCertificate(const TokenStore& store, EVP_PKEY* subjectKey, const std::string& cn,
                      bool sign, unsigned days, std::string& der, std::string& err) {
    // The subject's algorithm picks the issuer, so an SM2 key is certified by the SM2 issuer and
    // an RSA key by the RSA one.
    KeyAlg alg = keyAlgOf(subjectKey);
    if (alg == KeyAlg::None) {
        err = "unsupported key type";
        return false;
    }
    if (!ensureTestCa(store, err)) return false;
    std::string base = caBase(alg);
    SecureBytes pem;
    std::string caDer;
    if (!readFile(store.caPath(base + ".key"), pem.data) ||
        !readFile(store.caPath(base + ".cer"), caDer)) {
        err = "cannot read the " + base + " CA";
        return false;
    }
    PKeyPtr caKey = privateKeyFromPem(pem.data);
    X509Ptr caCert = certFromDer(caDer);
    if (!caKey || !caCert) {
        err = "the " + base + " CA files are damaged";
        return false;
    }
    // Only the public half of subjectKey goes into the certificate. The arguments false and sign
    // make this an end certificate whose key usage follows sign.
    X509Ptr cert = buildCert(subjectKey, cn, caCert.get(), caKey.get(), false, sign, days);
    if (!cert) {
        err = "cannot issue the certificate";
        return false;
    }
    der = certToDer(cert.get());
    return !der.empty();
}

// Just reads the file and doesn't create a missing issuer, so callers that need one run
// ensureTestCa first.
std::string testCaCertificate(const TokenStore& store, KeyAlg alg) {
    std::string der;
    if (alg == KeyAlg::None || !readFile(store.caPath(std::string(caBase(alg)) + ".cer"), der))
        return std::string();
    return der;
}

}  // namespace softskf
