#pragma once
// Owners of PKCS #7 structures and signer information, with the operations
// the signed-data builder and verifier need.
#include <openssl/pkcs7.h>

#include <string>

#include "cms/CX509.h"

namespace Openssl {

// A duplicate of si; null when it cannot be made.
PKCS7_SIGNER_INFO* signer_info_dup(const PKCS7_SIGNER_INFO* si);

// One signer information, created with version 1. Detach hands the
// structure to the caller; this owner then holds none.
class CPKCS7_SIGNER_INFO : public COwner<PKCS7_SIGNER_INFO, signer_info_dup> {
public:
    CPKCS7_SIGNER_INFO();

    // Algorithm identifiers by object number, with a NULL parameter.
    bool set_digest_alg(int nid);
    bool set_digest_enc_alg(int nid);
    bool set_enc_digest(const std::string& sig);
    // The certificate's issuer name and a copy of its serial number.
    bool set_issuer_and_serial(const CX509& cert);
};

class CPKCS7 : public COwner<PKCS7, PKCS7_dup> {
public:
    // An empty structure (no type yet).
    CPKCS7();
    // Takes p7 over when bOwn, else holds a duplicate.
    explicit CPKCS7(PKCS7* p7, bool bOwn = true);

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
    // The same for a detached signature against `digest`, the digest of the
    // data made elsewhere with the digest of object number `digestNid`,
    // which must be the signer's. Attached signed data is checked over its
    // own content.
    int VerifyDigest(int digestNid, const std::string& digest) const;

private:
    // The first signer against the data (`digest` null) or the given
    // digest of it.
    int verifySigner(const std::string& msg, const int* digestNid, const std::string* digest) const;
};

}  // namespace Openssl
