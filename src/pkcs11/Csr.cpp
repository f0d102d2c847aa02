/*
 * Builds a DER certificate request by hand around a key pair that a delegate holds. GenCsr fetches
 * the public key, encodes the subject, wraps both into the request info, has the delegate sign
 * exactly those bytes, and joins info, algorithm and signature. OpenSSL then parses the result and
 * verifies it with the embedded key. Any failure on the way gives an empty string, and SetDelegate
 * has to come before GenCsr.
 */
#include "pkcs11/Csr.h"

#include <memory>

#include <openssl/objects.h>
#include <openssl/x509.h>

#include "codec/OsslPtr.h"
#include "pkcs11/CsrDelegate.h"

namespace sealgate {
namespace crypto {

namespace {

// DER tag-length-value with a definite length.
std::string Tlv(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    size_t len = content.size();
    // Below 128 the length is one byte. Otherwise the first byte is 0x80 plus the count of length
    // bytes, which follow with the highest first: 300 (0x012C) becomes 82 01 2C.
    if (len < 0x80) {
        out += static_cast<char>(len);
    } else {
        std::string bytes;
        for (; len > 0; len >>= 8) bytes.insert(bytes.begin(), static_cast<char>(len & 0xff));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    return out + content;
}

// Runs an OpenSSL i2d encoder. Given a null output pointer, it allocates the buffer itself, and
// `hold` owns that buffer on both return paths. A null or failed encoding comes back as an empty
// string.
template <typename T, typename Enc>
std::string ToDer(const T* obj, Enc encode) {
    unsigned char* der = nullptr;
    int len = encode(obj, &der);
    OsslPtr<unsigned char> hold(der);
    if (len <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
}

std::string ObjectDer(int nid) {
    // OBJ_nid2obj returns an entry of OpenSSL's own table for these built-in NIDs, so nothing is
    // freed here.
    return ToDer(OBJ_nid2obj(nid),
                 [](const ASN1_OBJECT* o, unsigned char** p) { return i2d_ASN1_OBJECT(o, p); });
}

}  // namespace

Csr::Csr(const std::string& cn, const std::string& o, const std::string& ou, const std::string& c,
         const std::string& e, const std::string& st, const std::string& l, hash_algo_t hash)
    : m_cn(cn), m_o(o), m_ou(ou), m_c(c), m_e(e), m_st(st), m_l(l), m_hash(hash) {}

std::string Csr::GenCsr() {
    if (m_delegate == nullptr) return std::string();
    EvpPkeyPtr key = m_delegate->GetEvpKey();
    if (!key) return std::string();
    std::string spki =
        ToDer(key.get(), [](const EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });

    OsslPtr<X509_NAME> name(X509_NAME_new());
    if (!name || spki.empty()) return std::string();
    const struct {
        int nid;
        const std::string& value;
    } fields[] = {
        {NID_commonName, m_cn},        {NID_countryName, m_c},
        {NID_organizationName, m_o},   {NID_organizationalUnitName, m_ou},
        {NID_pkcs9_emailAddress, m_e}, {NID_stateOrProvinceName, m_st},
        {NID_localityName, m_l},
    };
    // The order of the table is the order in the encoded subject, since position -1 with set 0
    // appends each entry as an RDN of its own. If all fields are empty, the subject is still a
    // valid empty SEQUENCE (30 00), so the check below lets it through.
    for (const auto& field : fields) {
        if (field.value.empty()) continue;
        // A fixed string type (not MBSTRING_UTF8) keeps every entry a
        // UTF8String, countryName included.
        if (!X509_NAME_add_entry_by_NID(name.get(), field.nid, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char*>(field.value.data()),
                                        static_cast<int>(field.value.size()), -1, 0))
            return std::string();
    }
    std::string subject = ToDer(
        name.get(), [](const X509_NAME* n, unsigned char** p) { return i2d_X509_NAME(n, p); });
    if (subject.empty()) return std::string();

    // CertificationRequestInfo: version 0, subject, key, and no attributes
    // element at all (not even an empty [0] set).
    const std::string version("\x02\x01\x00", 3);
    // These bytes are both signed and copied into the request. Encoding them a second time in
    // another way would break the signature.
    const std::string info = Tlv(0x30, version + subject + spki);

    // SHA-256 is signed so by the token; every other digest but MD5 is
    // written (and signed) as SHA-1.
    const int sigNid = m_hash == HASH_MD5      ? NID_md5WithRSAEncryption
                       : m_hash == HASH_SHA256 ? NID_sha256WithRSAEncryption
                                               : NID_sha1WithRSAEncryption;
    // The RSA signature identifiers carry an explicit NULL parameter (05 00). The length 2 is
    // given because the literal contains a zero byte, at which a plain C string would end.
    const std::string algorithm = Tlv(0x30, ObjectDer(sigNid) + std::string("\x05\x00", 2));

    const std::string signature =
        m_hash == HASH_SHA256 ? m_delegate->SignSha256(info) : m_delegate->Sign(info);
    if (signature.empty()) return std::string();

    // Tag 0x03 is a BIT STRING, whose content starts with the number of unused bits in the last
    // byte. A signature is whole bytes, so that number is 0.
    const std::string request =
        Tlv(0x30, info + algorithm + Tlv(0x03, std::string(1, '\0') + signature));

    // Check the request with the key it carries before handing it out.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(request.data());
    OsslPtr<X509_REQ> req(d2i_X509_REQ(nullptr, &p, static_cast<long>(request.size())));
    if (!req) return std::string();
    // `inner` is borrowed from `req` and must not be freed. Verification uses the algorithm
    // written in the request, so a delegate that signed with a different digest is caught here.
    EVP_PKEY* inner = X509_REQ_get0_pubkey(req.get());
    if (inner == nullptr || X509_REQ_verify(req.get(), inner) != 1) return std::string();
    return request;
}

}  // namespace crypto
}  // namespace sealgate
