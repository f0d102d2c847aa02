#include "cms/CEVP_PKEY.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <memory>
#include <utility>

namespace Openssl {

CEVP_PKEY::CEVP_PKEY(EVP_PKEY* key) : m_key(key)
{
    if (m_key != nullptr)
        m_ctx = EVP_PKEY_CTX_new(m_key, nullptr);
}

CEVP_PKEY::CEVP_PKEY(CEVP_PKEY&& o) noexcept
    : m_key(std::exchange(o.m_key, nullptr)), m_ctx(std::exchange(o.m_ctx, nullptr))
{
}

CEVP_PKEY& CEVP_PKEY::operator=(CEVP_PKEY&& o) noexcept
{
    if (this != &o) {
        Destory();
        m_key = std::exchange(o.m_key, nullptr);
        m_ctx = std::exchange(o.m_ctx, nullptr);
    }
    return *this;
}

EVP_PKEY* CEVP_PKEY::Detach()
{
    EVP_PKEY_CTX_free(std::exchange(m_ctx, nullptr));
    return std::exchange(m_key, nullptr);
}

void CEVP_PKEY::Destory()
{
    EVP_PKEY_CTX_free(std::exchange(m_ctx, nullptr));
    EVP_PKEY_free(std::exchange(m_key, nullptr));
}

const EVP_MD* CEVP_PKEY::digest_for(int hashNid)
{
    switch (hashNid) {
    case NID_sha1:
        return EVP_sha1();
    case NID_md4: {
        // MD4 lives in OpenSSL 3's legacy provider: loaded on first need,
        // beside the default provider, for the life of the process.
        static const std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> legacy(
            OSSL_PROVIDER_try_load(nullptr, "legacy", 1), &OSSL_PROVIDER_unload);
        return legacy ? EVP_md4() : nullptr;
    }
    case NID_md5:
        return EVP_md5();
    case NID_sha256:
        return EVP_sha256();
    default:
        return nullptr;
    }
}

bool CEVP_PKEY::HashVerify(int hashNid, const std::string& sig, const std::string& data) const
{
    const EVP_MD* md = digest_for(hashNid);
    if (m_key == nullptr || md == nullptr)
        return false;
    struct MdCtxFree {
        void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    };
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, m_key) > 0 &&
           EVP_DigestVerifyUpdate(ctx.get(), data.data(), data.size()) > 0 &&
           EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()),
                                 sig.size()) > 0;
}

}  // namespace Openssl
