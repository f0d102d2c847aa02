#pragma once
// Object searches, two-pass attribute reads and public-key encodings shared
// by the PKCS#11 classes. Internal to sealgate_pkcs11.
#include <functional>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pkcs11/CsrDelegate.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

class Pkcs11Dll;

// FindTokenObjects searches the token objects of class |cls|, one handle per
// C_FindObjects call, and hands each to |visit| until it returns true, the
// module fails or no object is left. C_FindObjectsFinal always closes the
// search and its code is the result; a failing C_FindObjectsInit is returned
// as it is. CKR_FUNCTION_FAILED when the module lacks one of the three.
CK_RV FindTokenObjects(Pkcs11Dll* dll, CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls,
                       const std::function<bool(CK_OBJECT_HANDLE)>& visit);

// ReadAttributes reads |types| of |object| in two passes: lengths first, then
// values into buffers of exactly those lengths. |values| receives one string
// per type only when both passes succeed; otherwise it is left untouched and
// the module's code is returned.
CK_RV ReadAttributes(Pkcs11Dll* dll, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<std::string>& values);

// RsaPublicKey builds an RSA public key from big-endian modulus and exponent;
// null when either is empty or the crypto library refuses them.
EvpPkeyPtr RsaPublicKey(const std::string& n, const std::string& e);

// SpkiDer returns the DER SubjectPublicKeyInfo of |key|, empty for null.
std::string SpkiDer(const EVP_PKEY* key);

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
