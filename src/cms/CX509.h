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

namespace Openssl {

// An ASN.1 INTEGER (serial numbers).
class CInteger {
public:
    CInteger() = default;
    explicit CInteger(ASN1_INTEGER* integer, bool bOwn = true) { Attach(integer, bOwn); }
    ~CInteger() { Destory(); }
    CInteger(CInteger&& o) noexcept : m_integer(o.Detach()) {}
    CInteger& operator=(CInteger&& o) noexcept;
    CInteger(const CInteger&) = delete;
    CInteger& operator=(const CInteger&) = delete;

    void Attach(ASN1_INTEGER* integer, bool bOwn = true);
    void Attach(const ASN1_INTEGER* integer);
    ASN1_INTEGER* Detach();
    void Destory();
    ASN1_INTEGER* get() const { return m_integer; }
    bool valid() const { return m_integer != nullptr; }

    // BN_bn2hex text (upper case, leading zero bytes dropped, "0" for zero,
    // "-" for negative values) when bHex, else BN_bn2dec text. Empty when
    // nothing is held.
    std::string toString(bool bHex) const;

private:
    ASN1_INTEGER* m_integer = nullptr;
};

// An X.509 distinguished name.
class CX509Name {
public:
    CX509Name() = default;
    explicit CX509Name(X509_NAME* name, bool bOwn = true) { Attach(name, bOwn); }
    ~CX509Name() { Destory(); }
    CX509Name(CX509Name&& o) noexcept : m_name(o.Detach()) {}
    CX509Name& operator=(CX509Name&& o) noexcept;
    CX509Name(const CX509Name&) = delete;
    CX509Name& operator=(const CX509Name&) = delete;

    void Attach(X509_NAME* name, bool bOwn = true);
    void Attach(const X509_NAME* name);
    X509_NAME* Detach();
    void Destory();
    X509_NAME* get() const { return m_name; }
    bool valid() const { return m_name != nullptr; }

    // Attribute short name ("CN", "O", "OU", "emailAddress", ...) to its
    // value in UTF-8, in the name's order: a later attribute with the same
    // short name replaces an earlier one, and a value that cannot be
    // converted is empty.
    std::map<std::string, std::string> toMap() const;

private:
    X509_NAME* m_name = nullptr;
};

// An X.509 certificate.
class CX509 {
public:
    CX509() = default;
    explicit CX509(X509* x509, bool bOwn = true) { Attach(x509, bOwn); }
    virtual ~CX509() { Destory(); }
    CX509(CX509&& o) noexcept : m_x509(o.Detach()) {}
    CX509& operator=(CX509&& o) noexcept;
    CX509(const CX509&) = delete;
    CX509& operator=(const CX509&) = delete;

    // bOwn false takes a new reference instead of the caller's.
    void Attach(X509* x509, bool bOwn = true);
    X509* Detach();
    void Destory();
    X509* get() const { return m_x509; }
    bool valid() const { return m_x509 != nullptr; }

    // Copies of the certificate's parts; empty owners when nothing is held.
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

protected:
    X509* m_x509 = nullptr;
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
