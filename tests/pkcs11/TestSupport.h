/*
 * Makes throwaway keys and DER certificates with OpenSSL and checks or produces RSA results with
 * them, so a test has something to compare a back end against. A generated key goes through
 * MakeCert into a DER string, and VerifyRsa and EncryptRsa parse that string again to reach the
 * public key. Signing, verifying and encrypting report failure as an empty string or false, so
 * callers have to look at the result. The rest are aliases and thin wrappers over the testsupport
 * helpers.
 */
#pragma once
// Keys, certificates, commands and temporary folders for the PKCS#11 tests.
// Everything here comes straight from OpenSSL, independent of the back end.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "Command.h"
#include "Crypto.h"
#include "TempDir.h"
#include "codec/OsslPtr.h"
#include "pkcs11/CsrDelegate.h"

namespace p11test {

using sealgate::crypto::EvpPkeyPtr;

using testsupport::X509Ptr;

inline EvpPkeyPtr MakeRsaKey(unsigned bits) { return EvpPkeyPtr(EVP_RSA_gen(bits)); }
inline EvpPkeyPtr MakeEcKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }
inline EvpPkeyPtr MakeSm2Key() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

// A certificate for |subjectKey| issued by |issuerKey|, DER.
inline std::string MakeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const std::string& cn,
                            long serial = 1) {
    X509Ptr x(X509_new());
    // X.509 versions are encoded from zero, so 2 stands for version 3.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    // The validity starts now and ends 86400 seconds later, which is one day.
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // The subject name is also used as the issuer name; issuerKey decides only who signs.
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), subjectKey);
    // The digest follows the signing key, not the subject key: SM3 for SM2, SHA-256 for the
    // others.
    const EVP_MD* md = EVP_PKEY_is_a(issuerKey, "SM2") ? EVP_sm3() : EVP_sha256();
    // X509_sign returns the signature size on success, so the test is for zero or less, not for 1.
    if (X509_sign(x.get(), issuerKey, md) <= 0) return std::string();
    return testsupport::certDer(x.get());
}

// Gives the number as big-endian bytes without leading zeros: a 1024-bit modulus becomes 128
// bytes, the exponent 65537 becomes 01 00 01.
inline std::string BnParam(EVP_PKEY* key, const char* param) {
    // The pointer must start as null so that OpenSSL allocates the number; the OsslPtr below then
    // owns it.
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, param, &raw)) return std::string();
    OsslPtr<BIGNUM> bn(raw);
    std::string out(BN_num_bytes(bn.get()), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

// Verifies an RSA PKCS#1 v1.5 signature over |msg| with the key of |certDer|.
inline bool VerifyRsa(const std::string& certDer, const std::string& msg, const std::string& sig,
                      const EVP_MD* md) {
    X509Ptr cert = testsupport::parseCert(certDer);
    if (!cert) return false;
    ScopedEvpMdCtx ctx;
    // No padding is set because PKCS#1 v1.5 is OpenSSL's default for an RSA key here.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, X509_get0_pubkey(cert.get())) != 1)
        return false;
    // A wrong signature gives 0 and an error may give a negative value; comparing with 1 turns
    // both into false.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                            sig.size(), reinterpret_cast<const unsigned char*>(msg.data()),
                            msg.size()) == 1;
}

// RSA PKCS#1 v1.5 encryption with the key of |certDer|.
inline std::string EncryptRsa(const std::string& certDer, const std::string& plain) {
    X509Ptr cert = testsupport::parseCert(certDer);
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return std::string();
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) != 1) return std::string();
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len, in,
                         plain.size()) != 1)
        return std::string();
    // The first call gave an upper bound for the length, the second the real one.
    out.resize(len);
    return out;
}

// Runs a shell command; returns what it printed (both streams) and its exit status.
inline std::string RunCommand(const std::string& cmd, int* status) {
    testsupport::CommandResult r = testsupport::runCommand(cmd);
    *status = r.status;
    return r.out;
}

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

}  // namespace p11test
