/*
 * Verifies signatures with a held public key, either over the data itself or over a digest made
 * elsewhere. Both checks look the hash up in digest_for, fail when it is not offered or no key is
 * held, and then run on a context made for that one call. The member m_ctx belongs to the held
 * key, so it is freed before the key is handed over or destroyed.
 */
#include "cms/CEVP_PKEY.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <memory>
#include <utility>

#include "codec/OsslPtr.h"

namespace Openssl {

EVP_PKEY* pkey_share(const EVP_PKEY* key) {
    EVP_PKEY* k = const_cast<EVP_PKEY*>(key);
    return EVP_PKEY_up_ref(k) ? k : nullptr;
}

CEVP_PKEY::CEVP_PKEY(EVP_PKEY* key) : COwner(key) {
    if (m_p != nullptr) m_ctx.reset(EVP_PKEY_CTX_new(m_p, nullptr));
}

EVP_PKEY* CEVP_PKEY::Detach() {
    m_ctx.reset();
    return COwner::Detach();
}

void CEVP_PKEY::Destroy() {
    m_ctx.reset();
    COwner::Destroy();
}

const EVP_MD* CEVP_PKEY::digest_for(int hashNid) {
    switch (hashNid) {
        case NID_sha1: return EVP_sha1();
        case NID_md4: {
            // MD4 lives in OpenSSL 3's legacy provider: loaded on first need,
            // beside the default provider, for the life of the process.
            static const OsslPtr<OSSL_PROVIDER> legacy(
                OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
            // The static is set once, so a failed load is remembered too and MD4 stays unavailable
            // until the process ends.
            return legacy ? EVP_md4() : nullptr;
        }
        case NID_md5: return EVP_md5();
        case NID_sha256: return EVP_sha256();
        case NID_sha384: return EVP_sha384();
        case NID_sha512: return EVP_sha512();
        default: return nullptr;
    }
}

bool CEVP_PKEY::HashVerify(int hashNid, const std::string& sig, const std::string& data) const {
    const EVP_MD* md = digest_for(hashNid);
    if (m_p == nullptr || md == nullptr) return false;
    ScopedEvpMdCtx ctx;
    // The library reports failure as zero or a negative number, so each step is compared with 0; a
    // plain truth test would take -1 for success.
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, m_p) > 0 &&
           EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) > 0 &&
           EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                                 sig.size()) > 0;
}

bool CEVP_PKEY::DigestVerify(int hashNid, const std::string& sig, const std::string& digest) const {
    const EVP_MD* md = digest_for(hashNid);
    if (m_p == nullptr || md == nullptr || digest.size() != size_t(EVP_MD_get_size(md)))
        return false;
    // The signature digest is set so that an RSA check expects that algorithm's DigestInfo around
    // the given bytes.
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(m_p, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_CTX_set_signature_md(ctx.get(), md) > 0 &&
           EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                           sig.size(), reinterpret_cast<const unsigned char*>(digest.data()),
                           digest.size()) > 0;
}

}  // namespace Openssl
