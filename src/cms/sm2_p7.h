#pragma once
// SM2 cryptographic message syntax (GM/T 0010): the content-info wrapper
// SM2_P7 and the structures behind its six content types. The field lists
// are those of PKCS #7 (RFC 2315); only the content-type identifiers differ
// (1.2.156.10197.6.1.4.2.1 to .6). The structures are declared with the
// crypto library's ASN.1 templates, so the generic encoder and decoder write
// and read them; the i2d functions always write DER.
//
// Content types are chosen by our internal object numbers (sm/sm_oid.h):
// 961 data, 962 signed data, 963 enveloped data, 964 signed-and-enveloped
// data, 965 digested data, 966 encrypted data. Results follow the crypto
// library's style: 1 success, 0 failure.
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SM2_P7_st SM2_P7;
DEFINE_STACK_OF(SM2_P7)

// IssuerAndSerialNumber.
typedef struct {
    X509_NAME* issuer;
    ASN1_INTEGER* serial;
} SM2_ISSUER_AND_SERIAL;

// SignerInfo. Encoded order: version, issuer_and_serial, digest_alg,
// auth_attr [0], digest_enc_alg, enc_digest, unauth_attr [1]. enc_digest
// holds the raw 64-byte signature r || s. pkey is not encoded; it is freed
// with the structure.
typedef struct {
    ASN1_INTEGER* version;
    SM2_ISSUER_AND_SERIAL* issuer_and_serial;
    X509_ALGOR* digest_alg;
    STACK_OF(X509_ATTRIBUTE) * auth_attr;
    X509_ALGOR* digest_enc_alg;
    ASN1_OCTET_STRING* enc_digest;
    STACK_OF(X509_ATTRIBUTE) * unauth_attr;
    EVP_PKEY* pkey;
} SM2_SIGNER_INFO;
DEFINE_STACK_OF(SM2_SIGNER_INFO)

// RecipientInfo; cert is not encoded and is freed with the structure.
typedef struct {
    ASN1_INTEGER* version;
    SM2_ISSUER_AND_SERIAL* issuer_and_serial;
    X509_ALGOR* key_enc_algor;
    ASN1_OCTET_STRING* enc_key;
    X509* cert;
} SM2_RECIP_INFO;
DEFINE_STACK_OF(SM2_RECIP_INFO)

// EncryptedContentInfo; cipher is not encoded.
typedef struct {
    ASN1_OBJECT* content_type;
    X509_ALGOR* algorithm;
    ASN1_OCTET_STRING* enc_data;
    const EVP_CIPHER* cipher;
} SM2_ENC_CONTENT;

// SignedData. Encoded order: version, md_algs, contents, cert [0],
// crl [1], signer_info. cert keeps the order certificates were added in.
typedef struct {
    ASN1_INTEGER* version;
    STACK_OF(X509_ALGOR) * md_algs;
    STACK_OF(X509) * cert;
    STACK_OF(X509_CRL) * crl;
    STACK_OF(SM2_SIGNER_INFO) * signer_info;
    SM2_P7* contents;
} SM2_SIGNED;

// EnvelopedData.
typedef struct {
    ASN1_INTEGER* version;
    STACK_OF(SM2_RECIP_INFO) * recipientinfo;
    SM2_ENC_CONTENT* enc_data;
} SM2_ENVELOPE;

// SignedAndEnvelopedData. Encoded order: version, recipientinfo, md_algs,
// enc_data, cert [0], crl [1], signer_info.
typedef struct {
    ASN1_INTEGER* version;
    STACK_OF(X509_ALGOR) * md_algs;
    STACK_OF(X509) * cert;
    STACK_OF(X509_CRL) * crl;
    STACK_OF(SM2_SIGNER_INFO) * signer_info;
    SM2_ENC_CONTENT* enc_data;
    STACK_OF(SM2_RECIP_INFO) * recipientinfo;
} SM2_SIGN_ENVELOPE;

// DigestedData.
typedef struct {
    ASN1_INTEGER* version;
    X509_ALGOR* md;
    SM2_P7* contents;
    ASN1_OCTET_STRING* digest;
} SM2_DIGEST;

// EncryptedData.
typedef struct {
    ASN1_INTEGER* version;
    SM2_ENC_CONTENT* enc_data;
} SM2_ENCRYPT;

// ContentInfo. asn1, length and state are bookkeeping that is never
// encoded; detached is 1 when the signed content is left out. The member of
// d in use follows type; a type that is none of the six keeps its content
// undecoded in other.
struct SM2_P7_st {
    unsigned char* asn1;
    long length;
    int state;
    int detached;
    ASN1_OBJECT* type;
    union {
        char* ptr;
        ASN1_OCTET_STRING* data;
        SM2_SIGNED* sign;
        SM2_ENVELOPE* enveloped;
        SM2_SIGN_ENVELOPE* signed_and_enveloped;
        SM2_DIGEST* digest;
        SM2_ENCRYPT* encrypted;
        ASN1_TYPE* other;
    } d;
};

DECLARE_ASN1_FUNCTIONS(SM2_ISSUER_AND_SERIAL)
DECLARE_ASN1_FUNCTIONS(SM2_SIGNER_INFO)
DECLARE_ASN1_FUNCTIONS(SM2_RECIP_INFO)
DECLARE_ASN1_FUNCTIONS(SM2_ENC_CONTENT)
DECLARE_ASN1_FUNCTIONS(SM2_SIGNED)
DECLARE_ASN1_FUNCTIONS(SM2_ENVELOPE)
DECLARE_ASN1_FUNCTIONS(SM2_SIGN_ENVELOPE)
DECLARE_ASN1_FUNCTIONS(SM2_DIGEST)
DECLARE_ASN1_FUNCTIONS(SM2_ENCRYPT)
DECLARE_ASN1_FUNCTIONS(SM2_P7)

// SM2_P7_ctrl commands.
#define SM2_P7_OP_SET_DETACHED_SIGNATURE 1
#define SM2_P7_OP_GET_DETACHED_SIGNATURE 2

// The internal number (961..966) of p7's content type, -1 for any other.
int SM2_P7_type(const SM2_P7* p7);

// Sets the content type and creates its content: 962 signed data with
// version 1, 963 enveloped data, 961 an empty OCTET STRING. A previous
// content is freed. Any other number returns 0 and changes nothing.
int SM2_P7_set_type(SM2_P7* p7, int type);
// New content info of that type installed as the content of signed data.
int SM2_P7_content_new(SM2_P7* p7, int type);
// Signed data only: installs p7_data (taking it over) in place of the
// previous content.
int SM2_P7_set_content(SM2_P7* p7, SM2_P7* p7_data);
// Signed data only (0 otherwise). SET_DETACHED stores larg and, when larg is
// non-zero and the content is of type data, drops the content's OCTET
// STRING; returns larg. GET_DETACHED returns (and stores) 1 when there is no
// content or no data in it, else 0.
long SM2_P7_ctrl(SM2_P7* p7, int cmd, long larg, char* parg);
// Signed data only: lists si's digest algorithm in md_algs (once) and
// appends si, taking it over on success.
int SM2_P7_add_signer(SM2_P7* p7, SM2_SIGNER_INFO* si);
// Signed data only: appends x509 with a reference of its own.
int SM2_P7_add_certificate(SM2_P7* p7, X509* x509);
// The signer infos of signed or signed-and-enveloped data (owned by p7);
// null for every other type.
STACK_OF(SM2_SIGNER_INFO) * SM2_P7_get_signer_info(SM2_P7* p7);

// 1 when the 64-byte raw signature r || s is a valid SM2 signature (SM3,
// identity "1234567812345678") of the message under the certificate's key.
// A signature whose r and s were written little-endian is accepted too.
int SM2Verify(X509* x, unsigned char* puchsig, int isiglen, unsigned char* puchmsg, int imsglen);
// The same check on the signer's enc_digest, which must be exactly 64 bytes,
// for signed or signed-and-enveloped data.
int SM2_P7_signatureVerify(SM2_P7* p7, SM2_SIGNER_INFO* si, X509* x509, unsigned char* msg,
                           int msglen);
// Reverses the ilen bytes at src + istart in place; nothing for a null
// buffer, a negative start, ilen <= 0 or istart >= ilen.
void reversebyte(unsigned char* src, int istart, int ilen);

#ifdef __cplusplus
}

#include "codec/OsslPtr.h"

SEALGATE_OSSL_DELETER(SM2_P7, SM2_P7_free)
SEALGATE_OSSL_DELETER(SM2_SIGNER_INFO, SM2_SIGNER_INFO_free)
SEALGATE_OSSL_DELETER(SM2_SIGNED, SM2_SIGNED_free)
SEALGATE_OSSL_DELETER(SM2_ENVELOPE, SM2_ENVELOPE_free)

namespace cms {
using Sm2P7Ptr = OsslPtr<SM2_P7>;
using Sm2SignerInfoPtr = OsslPtr<SM2_SIGNER_INFO>;
}  // namespace cms
#endif
