#pragma once
// What the PKCS#11 back end needs to know about a DER certificate's key.
#include <string>

namespace sealgate {
namespace crypto {
namespace pkcs11 {

// IsSm2Certificate tells whether |der| is an X.509 certificate whose subject
// key is id-ecPublicKey on the SM2 curve (1.2.156.10197.1.301). A value that
// does not parse is not SM2.
bool IsSm2Certificate(const std::string& der);

// CertificateSpki returns the certificate's public key encoded again as a DER
// SubjectPublicKeyInfo by the crypto library; empty when |der| does not parse.
std::string CertificateSpki(const std::string& der);

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
