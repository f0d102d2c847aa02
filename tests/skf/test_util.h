#pragma once
// OpenSSL-side helpers for the SKF tests: keys, certificates and the
// independent checks of what the token produced.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "Crypto.h"

namespace testutil {

using PkeyPtr = testsupport::PkeyPtr;

PkeyPtr NewSm2Key();
// Uncompressed public point 04 || X || Y.
std::string PublicPoint(EVP_PKEY* key);
// DER of a self-signed certificate (SM2 with SM3, or SHA-256 for RSA).
std::string SelfSignedSm2Cert(EVP_PKEY* key, const std::string& cn);

// SM2 signature (DER) over msg with the default identity, by OpenSSL.
bool VerifySm2(EVP_PKEY* key, const std::string& msg, const std::string& derSig);
// SM2 signature (DER) over a 32-byte value e taken as the digest itself.
bool VerifySm2Digest(EVP_PKEY* key, const std::string& e, const std::string& derSig);
// RSA PKCS #1 v1.5 over msg with the named digest ("SHA1", "SHA256", "MD5").
bool VerifyRsa(EVP_PKEY* key, const std::string& msg, const std::string& sig, const char* digest);
// e = SM3(Z || msg) for the key and the default identity.
std::string Sm2E(EVP_PKEY* key, const std::string& msg);

}  // namespace testutil

namespace testutil {
// SM2 encryption by OpenSSL, returned as C1 || C3 || C2 (65 + 32 + n bytes).
std::string Sm2EncryptC1C3C2(EVP_PKEY* key, const std::string& plain);
// SM4-ECB without padding.
std::string Sm4EcbEncrypt(const unsigned char key[16], const std::string& plain);
// The 32-byte private scalar of an SM2 key.
std::string PrivateScalar(EVP_PKEY* key);
}  // namespace testutil
