#pragma once
// Owner of a public key and the operation context made for it.
#include <openssl/evp.h>

#include <string>

#include "cms/COwner.h"

namespace Openssl {

// One more reference to key; null when it cannot be taken.
EVP_PKEY* pkey_share(const EVP_PKEY* key);

class CEVP_PKEY : protected COwner<EVP_PKEY, pkey_share> {
public:
    // Takes key over; creates its operation context when key is not null.
    explicit CEVP_PKEY(EVP_PKEY* key = nullptr);

    // Hands the key to the caller; the context is freed.
    EVP_PKEY* Detach();
    void Destroy();
    using COwner::get;
    EVP_PKEY_CTX* ctx() const { return m_ctx.get(); }
    using COwner::valid;

    // Verifies sig over data with the digest of object number hashNid
    // (64 SHA-1, 257 MD4, 4 MD5, 672 SHA-256, 673 SHA-384, 674 SHA-512;
    // any other number fails)
    // through the library's digest-verify operations.
    bool HashVerify(int hashNid, const std::string& sig, const std::string& data) const;

    // The same check over `digest`, the digest of the data made elsewhere
    // with the digest of object number hashNid (for RSA, PKCS #1 v1.5 over
    // its DigestInfo).
    bool DigestVerify(int hashNid, const std::string& sig, const std::string& digest) const;

    // The digest for one of the numbers above, null for any other.
    static const EVP_MD* digest_for(int hashNid);

private:
    OsslPtr<EVP_PKEY_CTX> m_ctx;
};

}  // namespace Openssl
