#pragma once
// The head shared by PKCS #7 and SM2 signer infos: version 1, the digest and
// the signature algorithm (NULL parameters), and the signer certificate's
// issuer and serial number.
#include <openssl/asn1.h>
#include <openssl/x509.h>

namespace cms {

// Copies `cert`'s issuer and serial number into `ias`.
template <typename IssuerAndSerial>
bool SetIssuerAndSerial(IssuerAndSerial* ias, const X509* cert) {
    if (ias == nullptr || cert == nullptr ||
        !X509_NAME_set(&ias->issuer, X509_get_issuer_name(cert)))
        return false;
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(cert));
    if (serial == nullptr) return false;
    ASN1_INTEGER_free(ias->serial);
    ias->serial = serial;
    return true;
}

// Takes `digestAlg` and `signatureAlg` over on success.
template <typename SignerInfo>
bool SetSignerHead(SignerInfo* si, ASN1_OBJECT* digestAlg, ASN1_OBJECT* signatureAlg,
                   const X509* cert) {
    return si != nullptr && digestAlg != nullptr && signatureAlg != nullptr &&
           ASN1_INTEGER_set(si->version, 1) &&
           X509_ALGOR_set0(si->digest_alg, digestAlg, V_ASN1_NULL, nullptr) &&
           X509_ALGOR_set0(si->digest_enc_alg, signatureAlg, V_ASN1_NULL, nullptr) &&
           SetIssuerAndSerial(si->issuer_and_serial, cert);
}

}  // namespace cms
