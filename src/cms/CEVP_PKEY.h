#pragma once
// Owner of a public key and the operation context made for it.
#include <openssl/evp.h>

#include <string>

namespace Openssl {

class CEVP_PKEY {
public:
    // Takes key over; creates its operation context when key is not null.
    explicit CEVP_PKEY(EVP_PKEY* key = nullptr);
    ~CEVP_PKEY() { Destory(); }
    CEVP_PKEY(CEVP_PKEY&& o) noexcept;
    CEVP_PKEY& operator=(CEVP_PKEY&& o) noexcept;
    CEVP_PKEY(const CEVP_PKEY&) = delete;
    CEVP_PKEY& operator=(const CEVP_PKEY&) = delete;

    // Hands the key to the caller; the context is freed.
    EVP_PKEY* Detach();
    void Destory();
    EVP_PKEY* get() const { return m_key; }
    EVP_PKEY_CTX* ctx() const { return m_ctx; }
    bool valid() const { return m_key != nullptr; }

    // Verifies sig over data with the digest of object number hashNid
    // (64 SHA-1, 257 MD4, 4 MD5, 672 SHA-256; any other number fails)
    // through the library's digest-verify operations.
    bool HashVerify(int hashNid, const std::string& sig, const std::string& data) const;

    // The digest for one of the numbers above, null for any other.
    static const EVP_MD* digest_for(int hashNid);

private:
    EVP_PKEY* m_key = nullptr;
    EVP_PKEY_CTX* m_ctx = nullptr;
};

}  // namespace Openssl
