#pragma once
// One way to own the crypto library's objects: OsslPtr<T> frees a T with
// the library's own free function for that type, so no return path frees by
// hand. The token builds on its own, without the service's sources: this is
// the service's codec/OsslPtr.h, copied as it stands; change both together.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

template <class T>
struct OsslDeleter;

template <class T>
using OsslPtr = std::unique_ptr<T, OsslDeleter<T>>;

#define SEALGATE_OSSL_DELETER(T, freeFn)           \
    template <>                                    \
    struct OsslDeleter<T> {                        \
        void operator()(T* p) const { freeFn(p); } \
    };

// Big numbers may hold private values: always wiped when freed.
SEALGATE_OSSL_DELETER(BIGNUM, BN_clear_free)
SEALGATE_OSSL_DELETER(BN_CTX, BN_CTX_free)
SEALGATE_OSSL_DELETER(EC_GROUP, EC_GROUP_free)
SEALGATE_OSSL_DELETER(EC_POINT, EC_POINT_clear_free)
SEALGATE_OSSL_DELETER(ECDSA_SIG, ECDSA_SIG_free)
SEALGATE_OSSL_DELETER(EVP_PKEY, EVP_PKEY_free)
SEALGATE_OSSL_DELETER(EVP_PKEY_CTX, EVP_PKEY_CTX_free)
SEALGATE_OSSL_DELETER(EVP_MD_CTX, EVP_MD_CTX_free)
SEALGATE_OSSL_DELETER(EVP_CIPHER_CTX, EVP_CIPHER_CTX_free)
SEALGATE_OSSL_DELETER(OSSL_PARAM_BLD, OSSL_PARAM_BLD_free)
SEALGATE_OSSL_DELETER(OSSL_PARAM, OSSL_PARAM_free)
SEALGATE_OSSL_DELETER(OSSL_LIB_CTX, OSSL_LIB_CTX_free)
SEALGATE_OSSL_DELETER(OSSL_PROVIDER, OSSL_PROVIDER_unload)
SEALGATE_OSSL_DELETER(BIO, BIO_free_all)
SEALGATE_OSSL_DELETER(ASN1_OBJECT, ASN1_OBJECT_free)
// ASN1_INTEGER, ASN1_OCTET_STRING and the other string types are one type.
SEALGATE_OSSL_DELETER(ASN1_STRING, ASN1_STRING_free)
SEALGATE_OSSL_DELETER(X509, X509_free)
SEALGATE_OSSL_DELETER(X509_NAME, X509_NAME_free)
SEALGATE_OSSL_DELETER(X509_REQ, X509_REQ_free)
SEALGATE_OSSL_DELETER(X509_SIG, X509_SIG_free)
SEALGATE_OSSL_DELETER(X509_EXTENSION, X509_EXTENSION_free)
SEALGATE_OSSL_DELETER(X509_ALGOR, X509_ALGOR_free)
SEALGATE_OSSL_DELETER(PKCS7, PKCS7_free)
SEALGATE_OSSL_DELETER(PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free)
SEALGATE_OSSL_DELETER(SSL, SSL_free)
SEALGATE_OSSL_DELETER(SSL_CTX, SSL_CTX_free)
// Buffers the library allocated for us (DER and text output).
SEALGATE_OSSL_DELETER(unsigned char, OPENSSL_free)
SEALGATE_OSSL_DELETER(char, OPENSSL_free)

// A digest context for one scope.
class ScopedEvpMdCtx {
public:
    ScopedEvpMdCtx() : m_ctx(EVP_MD_CTX_new()) {}
    EVP_MD_CTX* get() const { return m_ctx.get(); }
    explicit operator bool() const { return m_ctx != nullptr; }

private:
    OsslPtr<EVP_MD_CTX> m_ctx;
};

// A frame of temporaries in a BN_CTX: BN_CTX_start on entry, BN_CTX_end
// on every way out, so numbers taken with get() never outlive the scope.
class BnCtxFrame {
public:
    explicit BnCtxFrame(BN_CTX* ctx) : m_ctx(ctx) { BN_CTX_start(m_ctx); }
    ~BnCtxFrame() { BN_CTX_end(m_ctx); }
    BnCtxFrame(const BnCtxFrame&) = delete;
    BnCtxFrame& operator=(const BnCtxFrame&) = delete;
    // Null once the context runs out of memory; later calls stay null.
    BIGNUM* get() { return BN_CTX_get(m_ctx); }

private:
    BN_CTX* m_ctx;
};
