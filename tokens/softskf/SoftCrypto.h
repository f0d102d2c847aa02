// The token's cryptography, all of it through OpenSSL 3's own SM2, SM3, SM4
// and RSA. Owners for the OpenSSL objects it hands out.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>

#include "OsslPtr.h"

namespace softskf {

using PKeyPtr = OsslPtr<EVP_PKEY>;
using X509Ptr = OsslPtr<X509>;
using MdCtxPtr = OsslPtr<EVP_MD_CTX>;

// A byte string that is wiped before its memory is released.
struct SecureBytes {
    std::string data;
    ~SecureBytes();
};

enum class KeyAlg { None, Rsa, Sm2 };

// The default signer identity of GM/T 0009.
extern const char kDefaultSm2Id[];

KeyAlg keyAlgOf(const EVP_PKEY* key);
PKeyPtr generateSm2Key();
PKeyPtr generateRsaKey(unsigned bits);

// Private keys as unencrypted PKCS#8 PEM (the token keeps them in 0600 files).
std::string privateKeyToPem(EVP_PKEY* key);
PKeyPtr privateKeyFromPem(const std::string& pem);

// SM2 public point coordinates, 32 bytes each, big-endian.
bool sm2PublicXY(const EVP_PKEY* key, unsigned char x[32], unsigned char y[32]);
PKeyPtr sm2PublicKey(const unsigned char x[32], const unsigned char y[32]);
PKeyPtr sm2PrivateKey(const unsigned char d[32]);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GM/T 0003.
bool sm2Z(const unsigned char x[32], const unsigned char y[32], const unsigned char* id,
          size_t idLen, unsigned char z[32]);
// Signs the 32-byte pre-processed digest e; r and s as 32 bytes each.
bool sm2SignDigest(EVP_PKEY* key, const unsigned char e[32], unsigned char r[32],
                   unsigned char s[32]);
bool sm2VerifyDigest(EVP_PKEY* key, const unsigned char e[32], const unsigned char r[32],
                     const unsigned char s[32]);
// Decrypts the DER SM2 ciphertext (C1 x, C1 y, C3 hash, C2 cipher).
bool sm2Decrypt(EVP_PKEY* key, const std::string& der, std::string& out);
// Builds that DER form from its parts.
std::string sm2CipherDer(const unsigned char x[32], const unsigned char y[32],
                         const unsigned char hash[32], const std::string& cipher);

// RSA modulus and public exponent as big-endian bytes without leading zeros.
bool rsaPublicParts(const EVP_PKEY* key, std::string& n, std::string& e);
PKeyPtr rsaPublicKey(const std::string& n, const std::string& e);
// Private key from big-endian parts: n, e, d, p, q, dp, dq, qinv.
PKeyPtr rsaPrivateKey(const std::string parts[8]);
unsigned rsaBits(const EVP_PKEY* key);
// PKCS #1 v1.5 block type 1 over the given bytes (normally a DigestInfo).
bool rsaSignPkcs1(EVP_PKEY* key, const std::string& in, std::string& sig);
bool rsaVerifyPkcs1(EVP_PKEY* key, const std::string& in, const std::string& sig);
bool rsaDecryptPkcs1(EVP_PKEY* key, const std::string& in, std::string& out);

// DER DigestInfo of a digest value; empty for an unknown digest.
std::string digestInfo(const EVP_MD* md, const std::string& digest);
// True when the bytes are exactly one DER DigestInfo whose digest length
// fits its algorithm.
bool isDigestInfo(const std::string& in);
bool digestOf(const EVP_MD* md, const std::string& in, std::string& out);

// SM4 in ECB mode without padding; the input length is a multiple of 16.
bool sm4EcbDecrypt(const std::string& key, const std::string& in, std::string& out);
bool sm4EcbEncrypt(const std::string& key, const std::string& in, std::string& out);

bool randomBytes(unsigned char* out, size_t n);

X509Ptr certFromDer(const std::string& der);
std::string certToDer(X509* cert);

}  // namespace softskf
