#pragma once
// Owners of PKCS #7 structures and signer information, with the operations
// the signed-data builder and verifier need.
#include <openssl/pkcs7.h>

#include <string>

#include "cms/CX509.h"

namespace Openssl {

// One signer information, created with version 1.
class CPKCS7_SIGNER_INFO {
public:
    CPKCS7_SIGNER_INFO();
    ~CPKCS7_SIGNER_INFO();
    CPKCS7_SIGNER_INFO(const CPKCS7_SIGNER_INFO&) = delete;
    CPKCS7_SIGNER_INFO& operator=(const CPKCS7_SIGNER_INFO&) = delete;

    PKCS7_SIGNER_INFO* get() const { return m_p7_si; }
    // Hands the structure to the caller; this owner then holds none.
    PKCS7_SIGNER_INFO* Detach();

    // Algorithm identifiers by object number, with a NULL parameter.
    bool set_digest_alg(int nid);
    bool set_digest_enc_alg(int nid);
    bool set_enc_digest(const std::string& sig);
    // The certificate's issuer name and a copy of its serial number.
    bool set_issuer_and_serial(const CX509& cert);

private:
    PKCS7_SIGNER_INFO* m_p7_si = nullptr;
};

class CPKCS7 {
public:
    // An empty structure (no type yet).
    CPKCS7();
    // Takes p7 over when bOwn, else holds a duplicate.
    explicit CPKCS7(PKCS7* p7, bool bOwn = true);
    ~CPKCS7();
    CPKCS7(const CPKCS7&) = delete;
    CPKCS7& operator=(const CPKCS7&) = delete;

    PKCS7* get() const { return m_p7; }
    bool valid() const { return m_p7 != nullptr; }

    bool set_type(int nid);
    // The object number of the content type, NID_undef when none.
    int type() const;
    // Signed data: marks the signature detached; a content of type data
    // loses its octets, so only its type is encoded.
    bool set_detached(bool detached);
    // Signed data: true when no content octets are carried.
    bool detached() const;
    // Signed data: a new content of type data holding content.
    bool set_sign_content(const std::string& content);
    // Signed data: the octets of a content of type data; empty otherwise.
    std::string sign_content() const;
    // Signed data: appends the certificate with a reference of its own.
    bool add_certificate(const CX509& cert);
    // Signed data: lists the signer's digest and takes the signer over
    // (the owner is left empty on success).
    bool add_signer(CPKCS7_SIGNER_INFO& si);

    // Definite-length DER; empty on failure.
    std::string toDER() const;
    // Replaces what is held with the parsed structure; false (holding none)
    // when it does not parse.
    bool FromDER(const std::string& der);

    // Checks the first signer of signed data against the first carried
    // certificate, over the carried data or, for a detached signature, over
    // msg. 1 verified, 0 not.
    int Verify(const std::string& msg) const;

private:
    PKCS7* m_p7 = nullptr;
};

}  // namespace Openssl
