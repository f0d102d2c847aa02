#pragma once
// Certificates, keys and encodings by the crypto library itself, for the
// tests' independent side: nothing here uses sealgate's own code.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace testsupport {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// A DER certificate parsed; empty when it is not one.
X509Ptr parseCert(const std::string& der);
// The DER encoding of `cert`.
std::string certDer(X509* cert);
// The public key of a DER certificate; empty when it is not one.
PkeyPtr certPublicKey(const std::string& der);
// The DER of the first PEM block in `pem`; empty when there is none.
std::string pemToDer(const std::string& pem);
// An SM2 signature r || s (64 bytes) as the DER ECDSA-Sig-Value the crypto
// library verifies; empty when `raw` is not 64 bytes.
std::string rawToDer(const std::string& raw);

// Base64 by the crypto library's block codec, no line breaks.
std::string base64(const std::string& bytes);
// Its inverse; empty for malformed input.
std::string unbase64(const std::string& text);
// AES-256-ECB over complete blocks, no padding.
std::string aes256Ecb(const std::string& in, const std::string& key, bool encrypt);

// The file the crypto library was loaded from: a system library that is no
// token library. Empty when it cannot be told.
std::string cryptoLibraryPath();

}  // namespace testsupport
