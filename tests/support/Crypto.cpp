/*
 * Wraps OpenSSL calls so that tests can pass certificates, signatures and encoded data around as
 * byte strings. Certificates and keys come back in owning pointers, while buffers that the library
 * allocates are copied into a string and released before returning. The parsing and decoding
 * helpers report bad input by an empty result, so callers test for that instead of catching an
 * error.
 */
#include "Crypto.h"

#include <dlfcn.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

namespace testsupport {

namespace {
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
}  // namespace

X509Ptr parseCert(const std::string& der) {
    // The decoder advances the pointer it is given, so it gets a local one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string certDer(X509* cert) {
    // Starting from null makes the encoder allocate the buffer, which is then ours to free.
    unsigned char* p = nullptr;
    int len = i2d_X509(cert, &p);
    std::string out(reinterpret_cast<char*>(p), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(p);
    return out;
}

PkeyPtr certPublicKey(const std::string& der) {
    X509Ptr cert = parseCert(der);
    // The key carries its own reference, so it stays valid after the certificate is freed here.
    return PkeyPtr(cert ? X509_get_pubkey(cert.get()) : nullptr);
}

std::string pemToDer(const std::string& pem) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return std::string();
    std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return out;
}

std::string rawToDer(const std::string& raw) {
    if (raw.size() != 64) return std::string();
    std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    // The signature takes both numbers over, and only on success.
    BIGNUM* r = BN_bin2bn(bytes, 32, nullptr);
    BIGNUM* s = BN_bin2bn(bytes + 32, 32, nullptr);
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        // Both numbers still belong to this function on this path; BN_free accepts null, so it
        // does not matter which step failed.
        BN_free(r);
        BN_free(s);
        return std::string();
    }
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig.get(), &der);
    std::string out(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
    OPENSSL_free(der);
    return out;
}

std::string base64(const std::string& in) {
    // Every started group of 3 bytes takes 4 characters, and the encoder also writes a terminating
    // NUL. For 4 bytes that is 8 + 1 = 9, cut back to 8 below.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string unbase64(const std::string& in) {
    if (in.empty() || in.size() % 4 != 0) return std::string();
    std::string out(in.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) return std::string();
    // The decoder counts padding as decoded zero bytes. "QQ==" yields n = 3 with pad = 2, leaving
    // the single byte "A".
    size_t pad = in.size() - in.find_last_not_of('=') - 1;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

std::string aes256Ecb(const std::string& in, const std::string& key, bool encrypt) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    EVP_CipherInit_ex(ctx.get(), EVP_aes_256_ecb(), nullptr,
                      reinterpret_cast<const unsigned char*>(key.data()), nullptr, encrypt ? 1 : 0);
    // With padding on, decryption would hold back the last block until a final call; with it off,
    // the one update delivers every complete block.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    std::string out(in.size(), '\0');
    int n = 0;
    EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n,
                     reinterpret_cast<const unsigned char*>(in.data()),
                     static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string cryptoLibraryPath() {
    Dl_info info{};
    // Looks up which loaded object contains the address of a known library function.
    if (dladdr(reinterpret_cast<void*>(&EVP_sha256), &info) == 0 || !info.dli_fname) return {};
    return info.dli_fname;
}

}  // namespace testsupport
