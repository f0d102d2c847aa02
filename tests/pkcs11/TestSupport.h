#pragma once
// Keys, certificates, commands and temporary folders for the PKCS#11 tests.
// Everything here comes straight from OpenSSL, independent of the back end.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "pkcs11/CsrDelegate.h"

namespace p11test {

using tarvex::crypto::EvpPkeyPtr;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

inline EvpPkeyPtr MakeRsaKey(unsigned bits) { return EvpPkeyPtr(EVP_RSA_gen(bits)); }
inline EvpPkeyPtr MakeEcKey() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }
inline EvpPkeyPtr MakeSm2Key() { return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }

inline std::string Der(X509* x) {
    unsigned char* p = nullptr;
    int len = i2d_X509(x, &p);
    std::string out(reinterpret_cast<char*>(p), len > 0 ? len : 0);
    OPENSSL_free(p);
    return out;
}

inline X509Ptr Parse(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A certificate for |subjectKey| issued by |issuerKey|, DER.
inline std::string MakeCert(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, const std::string& cn, long serial = 1) {
    X509Ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(x.get(), name);
    X509_set_pubkey(x.get(), subjectKey);
    const EVP_MD* md = EVP_PKEY_is_a(issuerKey, "SM2") ? EVP_sm3() : EVP_sha256();
    if (X509_sign(x.get(), issuerKey, md) <= 0) return std::string();
    return Der(x.get());
}

inline std::string BnParam(EVP_PKEY* key, const char* param) {
    BIGNUM* raw = nullptr;
    if (!EVP_PKEY_get_bn_param(key, param, &raw)) return std::string();
    std::unique_ptr<BIGNUM, BnFree> bn(raw);
    std::string out(BN_num_bytes(bn.get()), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(&out[0]));
    return out;
}

// Verifies an RSA PKCS#1 v1.5 signature over |msg| with the key of |certDer|.
inline bool VerifyRsa(const std::string& certDer, const std::string& msg, const std::string& sig, const EVP_MD* md) {
    X509Ptr cert = Parse(certDer);
    if (!cert) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, X509_get0_pubkey(cert.get())) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

// RSA PKCS#1 v1.5 encryption with the key of |certDer|.
inline std::string EncryptRsa(const std::string& certDer, const std::string& plain) {
    X509Ptr cert = Parse(certDer);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert.get()), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return std::string();
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, in, plain.size()) != 1) return std::string();
    std::string out(len, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &len, in, plain.size()) != 1)
        return std::string();
    out.resize(len);
    return out;
}

// Runs a shell command; returns what it printed (both streams) and its status.
inline std::string RunCommand(const std::string& cmd, int* status) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    *status = pclose(p);
    return out;
}

inline void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "sealgate-p11-XXXXXX").string();
        if (mkdtemp(&tmpl[0]) != nullptr) m_path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace p11test
