/*
 * Builds detached signed data from a content digest and a signature made elsewhere, in an RSA and
 * an SM2 form. Prepare picks the form from the certificate's key, fills in a signer and leaves the
 * encoded signed attributes in m_tbs, the bytes that have to be signed. For RSA,
 * ToBeSignedDigestInfo wraps their hash for the signing operation. Finish then puts the signature
 * into the kept signer and encodes the message. A successful Finish uses the signer up, so the
 * next message needs a new Prepare.
 */
#include "cms/DigestSignedData.h"

#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/objects.h>

#include "cms/CPKCS7.h"
#include "cms/SignerHead.h"
#include "sm/sm_oid.h"

SEALGATE_OSSL_DELETER(ESS_SIGNING_CERT_V2, ESS_SIGNING_CERT_V2_free)

namespace {

// Takes over the buffer an encoder allocated and frees it whatever the length says; a zero or
// negative length gives an empty string.
std::string derOf(unsigned char* der, int len) {
    OsslPtr<unsigned char> hold(der);
    return len > 0 ? std::string(reinterpret_cast<char*>(der), size_t(len)) : std::string();
}

// The attributes as the SET OF that the signature covers. Encoding them in
// DER order also puts the stack itself in that order, so the signer info
// later carries them exactly as signed.
std::string signedAttributesDer(STACK_OF(X509_ATTRIBUTE) * attributes) {
    unsigned char* der = nullptr;
    const int len = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(attributes), &der,
                                  ASN1_ITEM_rptr(PKCS7_ATTR_SIGN));
    return derOf(der, len);
}

bool addAttribute(STACK_OF(X509_ATTRIBUTE) * *attributes, int nid, int type, void* value) {
    X509_ATTRIBUTE* attribute = X509_ATTRIBUTE_create(nid, type, value);
    if (attribute == nullptr) return false;
    // The stack is created with the first attribute and stored through the caller's pointer, so it
    // belongs to the signer information from then on.
    if (*attributes == nullptr) *attributes = sk_X509_ATTRIBUTE_new_null();
    if (*attributes == nullptr || !sk_X509_ATTRIBUTE_push(*attributes, attribute)) {
        X509_ATTRIBUTE_free(attribute);
        return false;
    }
    return true;
}

// contentType, signingTime and messageDigest, the attributes of both forms.
bool addCommonAttributes(STACK_OF(X509_ATTRIBUTE) * *attributes, ASN1_OBJECT* contentType,
                         const std::string& digest, time_t when) {
    OsslPtr<ASN1_STRING> time(ASN1_TIME_set(nullptr, when));
    OsslPtr<ASN1_STRING> md(ASN1_OCTET_STRING_new());
    if (!time || !md ||
        !ASN1_OCTET_STRING_set(md.get(), reinterpret_cast<const unsigned char*>(digest.data()),
                               int(digest.size())))
        return false;
    // X509_ATTRIBUTE_create takes the values over on success.
    if (!addAttribute(attributes, NID_pkcs9_contentType, V_ASN1_OBJECT, contentType)) return false;
    // ASN1_TIME_set picks the form by year: a time in 2030 becomes a UTCTime, one in 2050 a
    // GeneralizedTime. The attribute has to be given the type actually chosen.
    const int timeType = ASN1_STRING_type(time.get());
    if (!addAttribute(attributes, NID_pkcs9_signingTime, timeType, time.get())) return false;
    time.release();
    if (!addAttribute(attributes, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, md.get()))
        return false;
    md.release();
    return true;
}

}  // namespace

bool DigestSignedData::Prepare(const std::string& certDer, int digestNid, const std::string& digest,
                               time_t when) {
    // Earlier results are dropped first, so that after a failed Prepare m_tbs is empty and Finish
    // returns nothing instead of reusing old attributes.
    m_tbs.clear();
    m_rsaSigner.reset();
    m_sm2Signer.reset();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(certDer.data());
    m_cert.reset(d2i_X509(nullptr, &p, long(certDer.size())));
    if (!m_cert) return false;
    // This holder takes its own reference; m_cert keeps the certificate for Finish.
    Openssl::CX509 cert(m_cert.get(), false);
    m_sm2 = cert.isSM2();
    // An SM2 key is accepted only together with an SM3 digest; any other digest number fails here.
    if (m_sm2) return digestNid == SM_OID_SM3 && prepareSm2(digest, when);
    return prepareRsa(digestNid, digest, when);
}

bool DigestSignedData::prepareRsa(int digestNid, const std::string& digest, time_t when) {
    const EVP_MD* md = Openssl::CEVP_PKEY::digest_for(digestNid);
    // digest_for also offers MD4 and MD5, which are needed for checking signatures; they are
    // refused here for making new ones.
    if (md == nullptr || digestNid == NID_md5 || digestNid == NID_md4 ||
        digest.size() != size_t(EVP_MD_get_size(md)))
        return false;
    OsslPtr<PKCS7_SIGNER_INFO> si(PKCS7_SIGNER_INFO_new());
    if (!cms::SetSignerHead(si.get(), OBJ_nid2obj(digestNid), OBJ_nid2obj(NID_rsaEncryption),
                            m_cert.get()))
        return false;
    if (!addCommonAttributes(&si->auth_attr, OBJ_nid2obj(NID_pkcs7_data), digest, when))
        return false;
    // signingCertificateV2: the certificate's SHA-256 hash, with its issuer
    // and serial number (RFC 5035).
    OsslPtr<ESS_SIGNING_CERT_V2> essCert(
        OSSL_ESS_signing_cert_v2_new_init(EVP_sha256(), m_cert.get(), nullptr, 1));
    if (!essCert) return false;
    unsigned char* der = nullptr;
    const int essLen = i2d_ESS_SIGNING_CERT_V2(essCert.get(), &der);
    const std::string essDer = derOf(der, essLen);
    // The encoded structure goes in whole, with its own tag and length, because a value of type
    // V_ASN1_SEQUENCE is written out byte for byte.
    OsslPtr<ASN1_STRING> seq(ASN1_STRING_new());
    if (essDer.empty() || !seq || !ASN1_STRING_set(seq.get(), essDer.data(), int(essDer.size())))
        return false;
    if (!addAttribute(&si->auth_attr, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE,
                      seq.get()))
        return false;
    seq.release();

    // This must come after the last attribute is added: an attribute added later would be in the
    // message but not under the signature.
    m_tbs = signedAttributesDer(si->auth_attr);
    if (m_tbs.empty()) return false;
    // The members are set only once all steps have succeeded; until then the local owner frees the
    // signer on an early return.
    m_rsaSigner = std::move(si);
    m_digestNid = digestNid;
    return true;
}

std::string DigestSignedData::ToBeSignedDigestInfo() const {
    const EVP_MD* md = Openssl::CEVP_PKEY::digest_for(m_digestNid);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // SM2 is turned away because m_digestNid is set only by the RSA form, and an empty m_tbs means
    // nothing has been prepared.
    if (m_sm2 || m_tbs.empty() || md == nullptr ||
        EVP_Digest(m_tbs.data(), m_tbs.size(), out, &len, md, nullptr) != 1)
        return std::string();
    return DigestInfo(m_digestNid, std::string(reinterpret_cast<char*>(out), len));
}

std::string DigestSignedData::DigestInfo(int digestNid, const std::string& digest) {
    // Only these four are let through; MD4 and MD5 would otherwise pass the digest_for lookup
    // below.
    switch (digestNid) {
        case NID_sha1:
        case NID_sha256:
        case NID_sha384:
        case NID_sha512: break;
        default: return std::string();
    }
    const EVP_MD* md = Openssl::CEVP_PKEY::digest_for(digestNid);
    OsslPtr<X509_SIG> info(X509_SIG_new());
    if (md == nullptr || !info || digest.size() != size_t(EVP_MD_get_size(md)))
        return std::string();
    X509_ALGOR* alg = nullptr;
    ASN1_OCTET_STRING* value = nullptr;
    // Both pointers refer to parts inside info, which are filled in place and freed with it.
    X509_SIG_getm(info.get(), &alg, &value);
    // The parameters are an explicit NULL, as PKCS #1 writes them.
    if (!X509_ALGOR_set0(alg, OBJ_nid2obj(digestNid), V_ASN1_NULL, nullptr) ||
        !ASN1_OCTET_STRING_set(value, reinterpret_cast<const unsigned char*>(digest.data()),
                               int(digest.size())))
        return std::string();
    unsigned char* der = nullptr;
    // For SHA-256 the result is 51 bytes: 19 bytes of headers and algorithm identifier, then the
    // 32-byte digest. For SHA-1 it is 15 + 20 = 35.
    const int len = i2d_X509_SIG(info.get(), &der);
    return derOf(der, len);
}

bool DigestSignedData::prepareSm2(const std::string& digest, time_t when) {
    // An SM3 digest is 32 bytes long; digest_for has no entry for SM3, so the length is written
    // out.
    if (digest.size() != 32) return false;
    cms::Sm2SignerInfoPtr si(SM2_SIGNER_INFO_new());
    ASN1_OBJECT* data = SM2_OBJ_nid2obj(SM_OID_SM2P7DATA);
    if (data == nullptr || !cms::SetSignerHead(si.get(), SM2_OBJ_nid2obj(SM_OID_SM3),
                                               SM2_OBJ_nid2obj(SM_OID_SM2), m_cert.get()))
        return false;
    if (!addCommonAttributes(&si->auth_attr, data, digest, when)) return false;
    m_tbs = signedAttributesDer(si->auth_attr);
    if (m_tbs.empty()) return false;
    m_sm2Signer = std::move(si);
    return true;
}

std::string DigestSignedData::Finish(const std::string& signature) {
    if (m_tbs.empty() || signature.empty()) return std::string();
    if (m_sm2) {
        cms::Sm2P7Ptr p7(SM2_P7_new());
        if (!m_sm2Signer || !p7 || !SM2_P7_set_type(p7.get(), SM_OID_SM2P7SIGNED) ||
            !SM2_P7_content_new(p7.get(), SM_OID_SM2P7DATA))
            return std::string();
        SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
        if (!SM2_P7_add_certificate(p7.get(), m_cert.get()) ||
            !ASN1_OCTET_STRING_set(m_sm2Signer->enc_digest,
                                   reinterpret_cast<const unsigned char*>(signature.data()),
                                   int(signature.size())) ||
            !SM2_P7_add_signer(p7.get(), m_sm2Signer.get()))
            return std::string();
        // Given up only after the message has accepted the signer. If an earlier step fails,
        // m_sm2Signer keeps it and Finish can be tried again.
        m_sm2Signer.release();
        unsigned char* der = nullptr;
        const int len = i2d_SM2_P7(p7.get(), &der);
        return derOf(der, len);
    }
    if (!m_rsaSigner) return std::string();
    Openssl::CPKCS7 p7;
    Openssl::CX509 cert(m_cert.get(), false);
    // The order matters: content and detaching need the signed type, and detaching needs a content
    // info to work on. The empty content is there to name the type data; set_detached then removes
    // its octets.
    if (!p7.set_type(NID_pkcs7_signed) || !p7.set_sign_content(std::string()) ||
        !p7.set_detached(true) || !p7.add_certificate(cert) ||
        !ASN1_OCTET_STRING_set(m_rsaSigner->enc_digest,
                               reinterpret_cast<const unsigned char*>(signature.data()),
                               int(signature.size())) ||
        PKCS7_add_signer(p7.get(), m_rsaSigner.get()) != 1)
        return std::string();
    m_rsaSigner.release();
    return p7.toDER();
}
