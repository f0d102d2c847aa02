#include "pkcs11/Sm2Cert.h"

#include <memory>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "codec/OsslPtr.h"
#include "pkcs11/ObjectAccess.h"

namespace sealgate {
namespace crypto {
namespace pkcs11 {

namespace {

using X509Ptr = OsslPtr<X509>;

X509Ptr ParseCert(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    return cert;
}

// The SM2 curve identifier. This is the one place that names it, so that it
// can come from the SM object table once that is linked in.
OsslPtr<ASN1_OBJECT> Sm2CurveObject() {
    return OsslPtr<ASN1_OBJECT>(OBJ_txt2obj("1.2.156.10197.1.301", 1));
}

}  // namespace

bool IsSm2Certificate(const std::string& der) {
    if (der.empty()) return false;
    X509Ptr cert = ParseCert(der);
    if (!cert) return false;
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
    ASN1_OBJECT* keyAlg = nullptr;
    X509_ALGOR* alg = nullptr;
    if (spki == nullptr || !X509_PUBKEY_get0_param(&keyAlg, nullptr, nullptr, &alg, spki))
        return false;
    if (OBJ_obj2nid(keyAlg) != NID_X9_62_id_ecPublicKey || alg == nullptr) return false;

    int paramType = 0;
    const void* param = nullptr;
    X509_ALGOR_get0(nullptr, &paramType, &param, alg);
    if (paramType != V_ASN1_OBJECT || param == nullptr) return false;
    auto sm2 = Sm2CurveObject();
    return sm2 && OBJ_cmp(static_cast<const ASN1_OBJECT*>(param), sm2.get()) == 0;
}

std::string CertificateSpki(const std::string& der) {
    if (der.empty()) return std::string();
    X509Ptr cert = ParseCert(der);
    if (!cert) return std::string();
    return SpkiDer(X509_get0_pubkey(cert.get()));
}

}  // namespace pkcs11
}  // namespace crypto
}  // namespace sealgate
