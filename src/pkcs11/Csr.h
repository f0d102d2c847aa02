#pragma once
// PKCS#10 certificate requests whose key and signature come from a delegate.
#include <string>

#include "codec/CertRequestRecord.h"

namespace sealgate {
namespace crypto {

class CsrDelegate;

// Csr builds a certificate request for the key pair behind a CsrDelegate. It
// knows nothing of tokens: the delegate supplies the public key and signs the
// encoded request info.
class Csr {
public:
    // Digest selector of a request: the request record's own enum, its
    // values also reachable as Csr::HASH_*.
    using hash_algo_t = ::hash_algo_t;
    static constexpr hash_algo_t HASH_NULL = ::HASH_NULL;
    static constexpr hash_algo_t HASH_MD2 = ::HASH_MD2;
    static constexpr hash_algo_t HASH_MD4 = ::HASH_MD4;
    static constexpr hash_algo_t HASH_MD5 = ::HASH_MD5;
    static constexpr hash_algo_t HASH_SHA1 = ::HASH_SHA1;
    static constexpr hash_algo_t HASH_SHA1RSA = ::HASH_SHA1RSA;
    static constexpr hash_algo_t HASH_SM3 = ::HASH_SM3;
    static constexpr hash_algo_t HASH_SHA256 = ::HASH_SHA256;

    // Name fields are UTF-8; empty ones are left out of the subject.
    Csr(const std::string& cn, const std::string& o, const std::string& ou, const std::string& c,
        const std::string& e, const std::string& st, const std::string& l, hash_algo_t hash);

    // SetDelegate names the key pair; it must outlive the next GenCsr.
    void SetDelegate(CsrDelegate* delegate) { m_delegate = delegate; }

    // GenCsr returns the DER request, or an empty string when no public key
    // or signature came from the delegate or the request fails to verify
    // with its own key.
    //
    // The subject holds the non-empty fields as UTF8Strings, one per RDN, in
    // the order CN, C, O, OU, emailAddress, ST, L. The request info carries
    // no attributes element. The signature algorithm written is
    // md5WithRSAEncryption for HASH_MD5 and sha1WithRSAEncryption for every
    // other value; the delegate's signature is used as it comes, so a
    // delegate signing with SHA-1 makes every HASH_MD5 request fail its
    // verification (and come out empty).
    std::string GenCsr();

private:
    std::string m_cn;
    std::string m_o;
    std::string m_ou;
    std::string m_c;
    std::string m_e;
    std::string m_st;
    std::string m_l;
    hash_algo_t m_hash;
    CsrDelegate* m_delegate = nullptr;  // not owned
};

}  // namespace crypto
}  // namespace sealgate
