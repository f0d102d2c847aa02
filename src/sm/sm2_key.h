#pragma once
// SM2 keys inside the crypto library: EC keys on the SM2 curve, built from
// coordinates or certificates, and EVP_PKEY objects whose generic
// sign/verify/encrypt/decrypt operations run our SM2 code (default identity
// "1234567812345678", SM3).
//
// EVP_PKEY_sign:    tbs is the message itself; the signature is the raw
//                   64 bytes r || s (32 bytes each, big-endian).
// EVP_PKEY_verify:  the same 64-byte form; 1 valid, 0 invalid.
// EVP_PKEY_encrypt/decrypt: the raw C1 || C3 || C2 form; a failure inside
//                   the algorithm shows as success with an output length 0.
// The public key encodes (i2d_PUBKEY, X509_REQ_set_pubkey, ...) as
// id-ecPublicKey with the curve identifier 1.2.156.10197.1.301.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

// EC_KEY flag bit that marks an SM2 key.
#define EC_FLAG_SM2_KEY 0x10000

#ifdef __cplusplus
extern "C" {
#endif

// Sets the SM2 curve group and the SM2 marker on key (a new key when key is
// null). Returns the key, or null when it cannot be created.
EC_KEY* EC_KEY_SM2_init(EC_KEY* key);
// 1 when the SM2 marker is set, else 0.
int EC_KEY_is_sm2(const EC_KEY* key);
// New SM2 key with public point (x, y) and, when given, the private key; the
// numbers are copied. Null unless EC_SM2_check_key accepts the point.
EC_KEY* EC_KEY_from_BN(const BIGNUM* x, const BIGNUM* y, const BIGNUM* priv_key);
// New SM2 public key from a certificate's subjectPublicKey read as
// 0x04 || x || y (byte 0 is not examined); null when shorter than 65 bytes
// or the point is not valid.
EC_KEY* EC_KEY_from_X509(X509* x509);

// New EVP_PKEY that takes over key and runs SM2 for its operations. Null
// only when it cannot be created (key is then still the caller's). With a
// null key the result holds no key and every operation fails.
EVP_PKEY* EVP_PKEY_SM2_init(EC_KEY* key);

// The pieces behind EVP_PKEY_SM2_init, on the crypto library's legacy
// engine and method interfaces.
ENGINE* engine_sm2(void);
int bind_sm2(ENGINE* e);
EVP_PKEY_METHOD* sm2_pmeth_new(void);
const EVP_PKEY_ASN1_METHOD* sm2_pameth_new(void);
const char* pkey_sm2_get_default_id(void);
const EVP_MD* pkey_sm2_get_default_md(void);

#ifdef __cplusplus
}

#include "codec/OsslPtr.h"

// EC_KEY and ENGINE are deprecated in OpenSSL 3: their free functions are
// called from sm2_key.cpp and sm2_pkey.cpp, which allow the legacy interface.
template <>
struct OsslDeleter<EC_KEY> {
    void operator()(EC_KEY* p) const;
};
template <>
struct OsslDeleter<ENGINE> {
    void operator()(ENGINE* p) const;
};

namespace sm {
using EcKeyPtr = OsslPtr<EC_KEY>;
using PkeyPtr = OsslPtr<EVP_PKEY>;
}  // namespace sm
#endif
