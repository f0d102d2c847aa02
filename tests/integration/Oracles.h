#pragma once
// Independent checks of what the service hands out: OpenSSL 3's own SM2,
// RSA and PKCS #7, and the openssl command line. Nothing here uses the
// service's code.
#include <string>

namespace oracle {

// `openssl cms -verify -inform DER -binary -noverify` on signed data; for a
// detached signature `content` is handed over with -content. True when
// OpenSSL accepts it and the verified content equals `content`.
bool cmsVerify(const std::string& dir, const std::string& der, const std::string& content,
               bool detached);

// SM2 with SM3 over msg with the default identity (Z included), r || s.
bool sm2VerifyMessage(const std::string& certDer, const std::string& msg, const std::string& raw);
// The same check by the openssl command line (pkeyutl -rawin -digest sm3).
bool sm2VerifyCli(const std::string& dir, const std::string& certDer, const std::string& msg,
                  const std::string& raw);
// SM2 over a ready digest e (no Z), r || s.
bool sm2VerifyDigest(const std::string& certDer, const std::string& e, const std::string& raw);
// PKCS #1 v1.5 with the named digest ("SHA1", "SHA256", "MD5").
bool rsaVerify(const std::string& certDer, const char* md, const std::string& msg,
               const std::string& sig);
// Whether `signed` is what signDigest must answer for `message` hashed with
// `alg` ("sha1", "sha256", "sha384", "sha512") under the certificate's RSA
// key, checked by the openssl command line: form "cms" detached signed data
// that `openssl cms -verify` accepts over `message` (and not over another),
// whose signer names `alg`; form "raw" a PKCS #1 v1.5 signature that
// `openssl pkeyutl -verify -pkeyopt digest:ALG` accepts over the digest.
// Empty when it is, else what is wrong.
std::string rsaDigestSignatureFault(const std::string& dir, const std::string& certDer,
                                    const std::string& alg, const std::string& form,
                                    const std::string& message, const std::string& signed_);
// OpenSSL's digest of data by its name ("sha384", "SM3").
std::string digest(const char* name, const std::string& data);
// OpenSSL's SM3 of data.
std::string sm3(const std::string& data);

// From SM2 signed data (DER): the signer's encryptedDigest and the
// carried content (empty when detached). False when the shape is wrong.
bool sm2SignedDataParts(const std::string& der, std::string& signature, std::string& content);

// The maker-wrapped text "UD65001:" + 8-digit length + message + 8-digit
// length + lower-case hex signature: false unless it has exactly that form.
bool unwrapMakerText(const std::string& text, std::string& msg, std::string& sig);

}  // namespace oracle
