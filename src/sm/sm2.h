#pragma once
// The SM2 public-key algorithm (GB/T 32918, GM/T 0003) with the crypto
// library's keys and big numbers at the interface: key validation, the
// identity hash Z and the message value e, signatures, the key-derivation
// function, encryption and decryption. The curve arithmetic underneath is
// our own (sm2_ec.h); secrets go through it in constant time. Results follow
// the crypto library's style: 1 (or a length) for success, 0 for failure,
// unless a function says otherwise.
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <stddef.h>

// Signer identity used when a caller gives none (GM/T 0009).
#define SM2_DEFAULT_ID "1234567812345678"
// Uncompressed point 0x04 || x || y, the C1 part of a cipher text.
#define SM2_POINT_LEN 65
// Raw signature r || s, 32 bytes each, as tokens and key methods carry it.
#define SM2_RAW_SIG_LEN 64

#ifdef __cplusplus
extern "C" {
#endif

// The recommended 256-bit curve, 32-byte big-endian constants.
extern const unsigned char EC_SM2_p[32];
extern const unsigned char EC_SM2_a[32];
extern const unsigned char EC_SM2_b[32];
extern const unsigned char EC_SM2_n[32];
extern const unsigned char EC_SM2_Gx[32];
extern const unsigned char EC_SM2_Gy[32];

// Curve record attached to each SM2 key. The algorithms take p, n and G from
// here whatever parameters the key itself carries.
typedef struct ec_sm2_data_st {
    BIGNUM* EC_p;
    BIGNUM* EC_n;
    EC_POINT* BASE_POINT;
    EC_GROUP* EC_Group;
} EC_SM2_DATA;

// Builds a fresh record from the constants; null when memory runs out.
EC_SM2_DATA* ec_sm2_data_new(void);
void ec_sm2_data_free(EC_SM2_DATA* data);
// The key's record, created and attached on first use (owned by the key).
EC_SM2_DATA* ec_sm2_check(EC_KEY* key);

// SM2 signature {r, s}. DER form: SEQUENCE { r INTEGER, s INTEGER }.
// EC_SM2_SIG_new allocates both numbers; free releases them.
typedef struct ec_sm2_sig_st {
    BIGNUM* r;
    BIGNUM* s;
} EC_SM2_SIG;
DECLARE_ASN1_FUNCTIONS(EC_SM2_SIG)

// 1 when the key's public point passes validation (coordinates below p, on
// the curve, not at infinity, n*P at infinity), else 0.
int EC_SM2_check_key(EC_KEY* key);

// Z = H(ENTL || ID || a || b || Gx || Gy || xA || yA) into z (digest size
// bytes). id null selects SM2_DEFAULT_ID. flag 0 takes the public point as
// d*G from the private key (signing), flag 1 the stored public key
// (verifying). Returns the digest size, 0 on failure.
int EC_SM2_ComputeZ(EC_KEY* key, const char* id, const EVP_MD* md, int flag, unsigned char* z);

// e = H(Z || M) as a new big number (the caller frees it); null on failure.
BIGNUM* EC_SM2_HashIdMessage(EC_KEY* key, const char* id, const unsigned char* message,
                             size_t msgLen, const EVP_MD* md, int flag);

// Signs M (not a digest: e is computed inside). sig must hold two allocated
// numbers. 1 on success; -2 when the point multiplication fails and -3 when
// x1 cannot be read (neither happens with k below n); 0 for any other
// failure (no private key, no digest).
int EC_SM2_sign(EC_KEY* key, const char* id, const unsigned char* message, size_t msgLen,
                EC_SM2_SIG* sig, const EVP_MD* md);

// 1 valid, 0 invalid or failed, -1 when sig is null.
int EC_SM2_verify(EC_KEY* key, const char* id, const unsigned char* message, size_t msgLen,
                  const EC_SM2_SIG* sig, const EVP_MD* md);

// Writes C1 || C3 || C2 (65 + digest size + msgLen bytes) and returns that
// length; with a null out only the length. 0 on failure, and always 0 for an
// empty message (its key stream would be empty, which counts as all zero).
int EC_SM2_encrypt(EC_KEY* key, const unsigned char* msg, size_t msgLen, unsigned char* out,
                   const EVP_MD* md);

// Reads C1 || C3 || C2 and returns the plain-text length; with a null pt only
// that length (ctLen - 65 - digest size). 0 on any failure, writing nothing.
int EC_SM2_decrypt(EC_KEY* key, const unsigned char* ct, size_t ctLen, unsigned char* pt,
                   const EVP_MD* md);

// Key stream H(Z || ct) for ct = 1, 2, ... (4 bytes big-endian), cut after
// byteLen bytes. Always 1.
int KDF(const unsigned char* Z, size_t zLen, size_t byteLen, unsigned char* K, const EVP_MD* md);

// 1 when all len bytes are zero (also for len 0), else 0.
int IsArrayZero(const unsigned char* array, size_t len);

// b big-endian, right-aligned and zero-filled into exactly size bytes;
// returns the length of b. When b needs more than size bytes only the zero
// fill is written (and the needed length returned).
int Md_bn2bin(const BIGNUM* b, unsigned char* array, int size);

#ifdef __cplusplus
}

#include "codec/OsslPtr.h"

SEALGATE_OSSL_DELETER(EC_SM2_SIG, EC_SM2_SIG_free)
SEALGATE_OSSL_DELETER(EC_SM2_DATA, ec_sm2_data_free)

namespace sm {
using SigPtr = OsslPtr<EC_SM2_SIG>;
}  // namespace sm
#endif
