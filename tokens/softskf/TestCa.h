// The test certification authority a token directory keeps: one RSA and one
// SM2 issuer, created with the directory, that certify container keys.
#pragma once

#include <string>

#include "SoftCrypto.h"
#include "TokenStore.h"

namespace softskf {

// Creates DIR/ca/{rsa,sm2}.{key,cer} when they are missing.
bool ensureTestCa(const TokenStore& store, std::string& err);

// Issues a certificate for the public half of `subjectKey` from the issuer of
// the same algorithm (RSA: sha256WithRSAEncryption; SM2: SM2 with SM3 and the
// default identity). `sign` selects signing or encryption key usage.
bool issueCertificate(const TokenStore& store, EVP_PKEY* subjectKey, const std::string& cn,
                      bool sign, unsigned days, std::string& der, std::string& err);

// The issuer certificate of one algorithm as DER; empty when missing.
std::string testCaCertificate(const TokenStore& store, KeyAlg alg);

}  // namespace softskf
