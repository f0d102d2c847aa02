/*
 * Builds, encodes, parses and verifies PKCS #7 signed data. For building, the type is set first,
 * because the signed-data methods refuse a structure that is_signed rejects; content, certificate
 * and signer follow, and toDER encodes the result. For checking, FromDER fills the owner, and
 * Verify and VerifyDigest both run through verifySigner, which differs only in whether the data's
 * digest is computed here or given. The key work is passed on to CX509 and CEVP_PKEY.
 */
#include "cms/CPKCS7.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "cms/CEVP_PKEY.h"
#include "cms/SignerHead.h"
#include "codec/OsslPtr.h"

namespace Openssl {

namespace {
// The object comes from the library's own table, so handing it to X509_ALGOR_set0, which takes
// ownership, leaves nothing to free here.
bool set_algorithm(X509_ALGOR* alg, int nid) {
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    return alg != nullptr && obj != nullptr && X509_ALGOR_set0(alg, obj, V_ASN1_NULL, nullptr);
}

bool is_signed(const PKCS7* p7) {
    // The content sits in a union, so d.sign may be read only once the type is known to be signed
    // data.
    return p7 != nullptr && p7->type != nullptr && OBJ_obj2nid(p7->type) == NID_pkcs7_signed &&
           p7->d.sign != nullptr;
}

// The signature algorithm identifiers that callers sometimes pass in place
// of a digest (sha256WithRSAEncryption for SHA-256) name their digest.
int digest_of(int nid) {
    // For example 668 (sha256WithRSAEncryption) becomes 672 (SHA-256), while 672 itself is no
    // signature algorithm and comes back unchanged.
    int digest = NID_undef, pkey = NID_undef;
    if (OBJ_find_sigid_algs(nid, &digest, &pkey) && digest != NID_undef) return digest;
    return nid;
}
// The digest of `data` with the digest of object number `nid`; empty when
// that digest is not offered.
std::string digest_bytes(int nid, const std::string& data) {
    const EVP_MD* md = CEVP_PKEY::digest_for(nid);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (md == nullptr || EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1)
        return std::string();
    return std::string(reinterpret_cast<const char*>(out), len);
}
}  // namespace

// --- CPKCS7_SIGNER_INFO ---

PKCS7_SIGNER_INFO* signer_info_dup(const PKCS7_SIGNER_INFO* si) {
    return static_cast<PKCS7_SIGNER_INFO*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS7_SIGNER_INFO), si));
}

CPKCS7_SIGNER_INFO::CPKCS7_SIGNER_INFO() : COwner(PKCS7_SIGNER_INFO_new()) {
    // When the version cannot be set the owner is left empty, and the setters below then return
    // false.
    if (m_p != nullptr && !ASN1_INTEGER_set(m_p->version, 1)) Destroy();
}

bool CPKCS7_SIGNER_INFO::set_digest_alg(int nid) {
    return m_p != nullptr && set_algorithm(m_p->digest_alg, nid);
}

bool CPKCS7_SIGNER_INFO::set_digest_enc_alg(int nid) {
    return m_p != nullptr && set_algorithm(m_p->digest_enc_alg, nid);
}

bool CPKCS7_SIGNER_INFO::set_enc_digest(const std::string& sig) {
    return m_p != nullptr &&
           ASN1_OCTET_STRING_set(m_p->enc_digest,
                                 reinterpret_cast<const unsigned char*>(sig.data()),
                                 int(sig.size()));
}

bool CPKCS7_SIGNER_INFO::set_issuer_and_serial(const CX509& cert) {
    return m_p != nullptr && cert.valid() &&
           cms::SetIssuerAndSerial(m_p->issuer_and_serial, cert.get());
}

// --- CPKCS7 ---

CPKCS7::CPKCS7() : COwner(PKCS7_new()) {}

CPKCS7::CPKCS7(PKCS7* p7, bool bOwn) : COwner(p7, bOwn) {}

bool CPKCS7::set_type(int nid) { return m_p != nullptr && PKCS7_set_type(m_p, nid) == 1; }

int CPKCS7::type() const {
    return m_p != nullptr && m_p->type != nullptr ? OBJ_obj2nid(m_p->type) : NID_undef;
}

bool CPKCS7::set_detached(bool detached) {
    // PKCS7_ctrl returns the flag it has just stored, not a success code: 1 after switching on, 0
    // after switching off. The result is therefore compared with the value asked for.
    return is_signed(m_p) && PKCS7_ctrl(m_p, PKCS7_OP_SET_DETACHED_SIGNATURE, detached ? 1 : 0,
                                        nullptr) == (detached ? 1 : 0);
}

bool CPKCS7::detached() const {
    // Checked here rather than through PKCS7_ctrl, which trusts the
    // content info to be present.
    if (!is_signed(m_p)) return false;
    const PKCS7* inner = m_p->d.sign->contents;
    // Any member of the content union is a pointer, so d.ptr answers for each content type.
    // Zero-length octets that are present still count as attached.
    return inner == nullptr || inner->d.ptr == nullptr;
}

bool CPKCS7::set_sign_content(const std::string& content) {
    // PKCS7_content_new replaces an earlier content, so calling this again swaps the octets
    // instead of adding to them.
    if (!is_signed(m_p) || !PKCS7_content_new(m_p, NID_pkcs7_data)) return false;
    ASN1_OCTET_STRING* os = m_p->d.sign->contents->d.data;
    return os != nullptr &&
           ASN1_OCTET_STRING_set(os, reinterpret_cast<const unsigned char*>(content.data()),
                                 int(content.size()));
}

std::string CPKCS7::sign_content() const {
    if (!is_signed(m_p)) return std::string();
    const PKCS7* inner = m_p->d.sign->contents;
    if (inner == nullptr || inner->type == nullptr || OBJ_obj2nid(inner->type) != NID_pkcs7_data ||
        inner->d.data == nullptr)
        return std::string();
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(inner->d.data)),
                       size_t(ASN1_STRING_length(inner->d.data)));
}

bool CPKCS7::add_certificate(const CX509& cert) {
    return is_signed(m_p) && cert.valid() && PKCS7_add_certificate(m_p, cert.get()) == 1;
}

bool CPKCS7::add_signer(CPKCS7_SIGNER_INFO& si) {
    if (!is_signed(m_p) || si.get() == nullptr || PKCS7_add_signer(m_p, si.get()) != 1)
        return false;
    // The structure now holds this very pointer; keeping it in si as well would free it twice.
    // After a failure si still owns it.
    si.Detach();
    return true;
}

std::string CPKCS7::toDER() const {
    if (m_p == nullptr) return std::string();
    unsigned char* der = nullptr;
    const int len = i2d_PKCS7(m_p, &der);
    // The encoder allocated the buffer, so it is owned before the length is looked at and is freed
    // on either outcome.
    OsslPtr<unsigned char> hold(der);
    return len > 0 ? std::string(reinterpret_cast<char*>(der), size_t(len)) : std::string();
}

bool CPKCS7::FromDER(const std::string& der) {
    Destroy();
    // d2i_PKCS7 moves the pointer it is given, hence the separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    m_p = d2i_PKCS7(nullptr, &p, long(der.size()));
    return m_p != nullptr;
}

int CPKCS7::Verify(const std::string& msg) const { return verifySigner(msg, nullptr, nullptr); }

int CPKCS7::VerifyDigest(int digestNid, const std::string& digest) const {
    // The empty message is never hashed: a detached signature uses the given digest, and attached
    // data its own content.
    return verifySigner(std::string(), &digestNid, &digest);
}

// Picks the certificate, the data and the first signer, then takes one of two routes. Without
// signed attributes the signature is checked directly over the data or its digest. With them, the
// content type and messageDigest must match first, and the signature is then checked over the
// encoded attributes.
int CPKCS7::verifySigner(const std::string& msg, const int* digestNid,
                         const std::string* given) const {
    if (!is_signed(m_p)) return 0;
    const PKCS7_SIGNED* sign = m_p->d.sign;

    // The first certificate carried is taken as the signer's.
    if (sk_X509_num(sign->cert) < 1) return 0;
    // Passing false gives the holder a reference of its own, so its destructor leaves the
    // certificate in the structure alive.
    CX509 signer(sk_X509_value(sign->cert, 0), false);

    // Attached signed data is checked over its own content.
    const bool detachedDigest = given != nullptr && detached();
    const std::string data = detached() ? msg : sign_content();

    // Only the first signer counts, and only a version-1 one.
    int digest = NID_sha1;
    std::string signature;
    const PKCS7_SIGNER_INFO* si = nullptr;
    if (sk_PKCS7_SIGNER_INFO_num(sign->signer_info) > 0) {
        si = sk_PKCS7_SIGNER_INFO_value(sign->signer_info, 0);
        if (ASN1_INTEGER_get(si->version) == 1) {
            signature.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(si->enc_digest)),
                             size_t(ASN1_STRING_length(si->enc_digest)));
            digest = digest_of(OBJ_obj2nid(si->digest_alg->algorithm));
        } else {
            // A signer of another version is treated as absent: the signature stays empty and the
            // digest stays SHA-1, and an RSA key does not verify an empty signature.
            si = nullptr;
        }
    }
    // Digests of different algorithms cannot be compared. A caller's 672 passes when the signer
    // names 672 or 668, but gives 0 when the signer names 64.
    if (detachedDigest && digest != *digestNid) return 0;
    if (si == nullptr || sk_X509_ATTRIBUTE_num(si->auth_attr) <= 0) {
        if (detachedDigest) return signer.DigestVerify(digest, signature, *given) ? 1 : 0;
        return signer.HashVerify(digest, signature, data) ? 1 : 0;
    }

    // With signed attributes the signature covers their DER (as a SET OF),
    // and the data is bound to it through the messageDigest attribute; the
    // contentType attribute must name the type of the content.
    const ASN1_TYPE* contentType = PKCS7_get_signed_attribute(si, NID_pkcs9_contentType);
    const PKCS7* inner = sign->contents;
    if (contentType == nullptr || contentType->type != V_ASN1_OBJECT || inner == nullptr ||
        inner->type == nullptr || OBJ_cmp(contentType->value.object, inner->type) != 0)
        return 0;
    const std::string expected = detachedDigest ? *given : digest_bytes(digest, data);
    const ASN1_OCTET_STRING* md = PKCS7_digest_from_attributes(si->auth_attr);
    // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
    // sides. An empty expected value means the signer's digest is not offered, and is refused.
    if (expected.empty() || md == nullptr || size_t(ASN1_STRING_length(md)) != expected.size() ||
        CRYPTO_memcmp(ASN1_STRING_get0_data(md), expected.data(), expected.size()) != 0)
        return 0;
    unsigned char* der = nullptr;
    // The PKCS7_ATTR_VERIFY template writes the SET tag but keeps the attributes in the order they
    // were carried, so the bytes match what was signed even if the signer did not sort them.
    const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der,
                                  ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    OsslPtr<unsigned char> hold(der);
    if (len <= 0) return 0;
    const std::string attributes(reinterpret_cast<const char*>(der), size_t(len));
    // HashVerify serves the given-digest case too, because that digest covers the content, while
    // the signature covers the attributes, which are at hand to be hashed.
    return signer.HashVerify(digest, signature, attributes) ? 1 : 0;
}

}  // namespace Openssl
