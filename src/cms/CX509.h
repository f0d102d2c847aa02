#pragma once
// Owners of the certificate-side crypto-library objects: integers, names and
// certificates. Each holds one object and frees it when destroyed, unless it
// was handed over with Detach. Attach(p) takes p over; Attach(p, false) and
// the const overload hold a duplicate and leave p to the caller. Owners move
// but do not copy.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <map>
#include <string>

#include "cms/CEVP_PKEY.h"
#include "cms/COwner.h"

namespace Openssl {

// One more reference to x509 (certificates are shared, not duplicated);
// null when it cannot be taken.
X509* x509_share(const X509* x509);

// The certificate in DER `der`, as d2i_X509 reads it, parsed once: one more
// reference to the object kept for the last few certificates asked for (the
// caller frees it), or null when `der` holds none. A page's commands read
// the same few certificates again and again, and a parse costs a tenth of a
// millisecond. The objects are shared across threads: never change one.
X509* x509_parsed(const std::string& der);

// An ASN.1 INTEGER (serial numbers).
class CInteger : public COwner<ASN1_INTEGER, ASN1_INTEGER_dup> {
public:
    using COwner::COwner;

    std::string toString(bool bHex) const;
};

// An X.509 distinguished name.
class CX509Name : public COwner<X509_NAME, X509_NAME_dup> {
public:
    using COwner::COwner;

    std::map<std::string, std::string> toMap() const;
};

// An X.509 certificate.
class CX509 : public COwner<X509, x509_share> {
public:
    using COwner::COwner;
    CX509() = default;
    virtual ~CX509() = default;
    CX509(CX509&&) = default;
    CX509& operator=(CX509&&) = default;

    CX509Name get_subject_name() const;
    CX509Name get_issuer_name() const;
    CInteger get_serial_number() const;
    CEVP_PKEY get_pubkey() const;
    // The DER encoding; empty when nothing is held.
    std::string toDER() const;
    // True when the subject key is id-ecPublicKey with the SM2 curve
    // identifier 1.2.156.10197.1.301 as its parameter.
    bool isSM2() const;

    // Verifies sig over tbs with the certificate's public key and the digest
    // of object number hashNid (64 SHA-1, 257 MD4, 4 MD5, 672 SHA-256; any
    // other number fails). For RSA this is the PKCS #1 v1.5 check.
    bool HashVerify(int hashNid, const std::string& sig, const std::string& tbs) const;
    // The same over the digest of the data, made elsewhere.
    bool DigestVerify(int hashNid, const std::string& sig, const std::string& digest) const;
};

// A certificate loaded from its DER encoding.
class COpensslCertificate : public CX509 {
public:
    COpensslCertificate() = default;
    // Replaces what is held with the parsed certificate; on a parse failure
    // holds none and returns false.
    bool FromDER(const std::string& der);
};

}  // namespace Openssl
