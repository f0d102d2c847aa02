/*
 * Wraps signatures made elsewhere into signed data and checks such structures again. Both builders
 * follow one order: parse the certificate, set the content type, fill or detach the content, add
 * the certificate, add the signer, encode; any step that reports failure gives an empty string.
 * RSA work goes through CPKCS7, while the SM2 half handles the SM2_P7 structure directly. The SM2
 * verifiers look up each signer's certificate among the carried ones, and signers with attributes
 * go through signed_attributes_for, which ties the message digest to the bytes the signature
 * covers.
 */
#include "cms/SignedData.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

#include "cms/CPKCS7.h"
#include "cms/SignerHead.h"
#include "codec/OsslPtr.h"
#include "sm/sm3.h"
#include "sm/sm_oid.h"

using Openssl::COpensslCertificate;
using Openssl::CPKCS7;
using Openssl::CPKCS7_SIGNER_INFO;

namespace {

// The certificates carried by SM2 signed or signed-and-enveloped data.
STACK_OF(X509) * carried_certs(SM2_P7* p7) {
    switch (SM2_P7_type(p7)) {
        case SM_OID_SM2P7SIGNED: return p7->d.sign ? p7->d.sign->cert : nullptr;
        case SM_OID_SM2P7SIGNENVDATA:
            return p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->cert : nullptr;
        // A null stack needs no special case in the callers: the library counts it as -1 elements,
        // so their loops do not run.
        default: return nullptr;
    }
}

// The certificate returned still belongs to p7, so callers must not free it. Issuer and serial
// must both match, since a serial number is unique only within one issuer.
X509* find_signer_cert(SM2_P7* p7, const SM2_SIGNER_INFO* si) {
    const SM2_ISSUER_AND_SERIAL* ias = si->issuer_and_serial;
    STACK_OF(X509)* certs = carried_certs(p7);
    if (ias == nullptr) return nullptr;
    for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* x = sk_X509_value(certs, i);
        if (X509_NAME_cmp(X509_get_issuer_name(x), ias->issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(x), ias->serial) == 0)
            return x;
    }
    return nullptr;
}

// The octets of signed data's content of type data, null when none.
const ASN1_OCTET_STRING* carried_content(SM2_P7* p7) {
    // A detached signature passes both type checks but has a null d.data, so it too gives null.
    if (SM2_P7_type(p7) != SM_OID_SM2P7SIGNED || p7->d.sign == nullptr) return nullptr;
    SM2_P7* inner = p7->d.sign->contents;
    return SM2_P7_type(inner) == SM_OID_SM2P7DATA ? inner->d.data : nullptr;
}

// The DER of `si`'s signed attributes (a SET OF, in the order carried) when
// its contentType attribute names SM2 data and its messageDigest is
// `digest`, the message's SM3 digest; empty otherwise.
std::string signed_attributes_for(SM2_P7* p7, SM2_SIGNER_INFO* si, const unsigned char* digest) {
    // Only plain signed data has an inner content info to compare with. For signed-and-enveloped
    // data inner stays null, so a signer with attributes there gets an empty result and does not
    // verify.
    const SM2_P7* inner = SM2_P7_type(p7) == SM_OID_SM2P7SIGNED && p7->d.sign != nullptr
                              ? p7->d.sign->contents
                              : nullptr;
    ASN1_TYPE* type = nullptr;
    const ASN1_OCTET_STRING* md = nullptr;
    for (int i = 0; i < sk_X509_ATTRIBUTE_num(si->auth_attr); ++i) {
        X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(si->auth_attr, i);
        const int nid = OBJ_obj2nid(X509_ATTRIBUTE_get0_object(a));
        ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(a, 0);
        if (nid == NID_pkcs9_contentType) type = value;
        if (nid == NID_pkcs9_messageDigest && value != nullptr &&
            value->type == V_ASN1_OCTET_STRING)
            md = value->value.octet_string;
    }
    // The length test has to come before the comparison below, which reads SM3_DIGEST_LENGTH bytes
    // from the attribute whatever its real size.
    if (inner == nullptr || inner->type == nullptr || type == nullptr ||
        type->type != V_ASN1_OBJECT || OBJ_cmp(type->value.object, inner->type) != 0 ||
        md == nullptr || ASN1_STRING_length(md) != SM3_DIGEST_LENGTH || digest == nullptr)
        return std::string();
    if (CRYPTO_memcmp(ASN1_STRING_get0_data(md), digest, SM3_DIGEST_LENGTH) != 0)
        return std::string();
    // The message carries the attributes under the tag [0], but the signature covers them as a
    // universal SET, so the first byte changes from A0 to 31. PKCS7_ATTR_VERIFY writes that tag
    // without sorting the elements; sorting could change the bytes and break the signature of a
    // signer that used another order.
    unsigned char* der = nullptr;
    const int n = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &der,
                                ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    OsslPtr<unsigned char> hold(der);
    return n > 0 ? std::string(reinterpret_cast<char*>(der), size_t(n)) : std::string();
}

}  // namespace

int SM2P7VerifyDigest(SM2_P7* sm2p7, const std::string& digest) {
    STACK_OF(SM2_SIGNER_INFO)* infos = SM2_P7_get_signer_info(sm2p7);
    // signed_attributes_for gets a bare pointer and reads a full SM3 digest from it, so a string
    // of any other size is turned away first.
    if (digest.size() != SM3_DIGEST_LENGTH) return 0;
    for (int i = 0; i < sk_SM2_SIGNER_INFO_num(infos); ++i) {
        SM2_SIGNER_INFO* si = sk_SM2_SIGNER_INFO_value(infos, i);
        // Without attributes the signature covers the message itself, which cannot be recovered
        // from its digest. The count is -1 when the field is absent, hence <= 0.
        if (sk_X509_ATTRIBUTE_num(si->auth_attr) <= 0) continue;
        std::string attributes =
            signed_attributes_for(sm2p7, si, reinterpret_cast<const unsigned char*>(digest.data()));
        if (attributes.empty()) continue;
        if (SM2_P7_signatureVerify(sm2p7, si, find_signer_cert(sm2p7, si),
                                   reinterpret_cast<unsigned char*>(&attributes[0]),
                                   int(attributes.size())) > 0)
            return 1;
    }
    return 0;
}

std::string MakePKCS7Signed(const std::string& raw_text, const std::string& certificate,
                            const std::string& raw_sign, int hash_nid) {
    COpensslCertificate cert;
    if (!cert.FromDER(certificate)) return std::string();

    CPKCS7 p7;
    if (!p7.set_type(NID_pkcs7_signed)) return std::string();
    // An empty text always means detached, so attached signed data over an empty message cannot be
    // made here.
    if (raw_text.empty()) {
        // A detached signature still names its content type: a content info
        // of type data without content.
        if (!p7.set_sign_content(std::string()) || !p7.set_detached(true)) return std::string();
    } else if (!p7.set_sign_content(raw_text)) {
        return std::string();
    }
    if (!p7.add_certificate(cert)) return std::string();

    CPKCS7_SIGNER_INFO si;
    if (!si.set_digest_alg(hash_nid) || !si.set_digest_enc_alg(NID_rsaEncryption) ||
        !si.set_enc_digest(raw_sign) || !si.set_issuer_and_serial(cert) || !p7.add_signer(si))
        return std::string();
    return p7.toDER();
}

std::string MakeSM2P7Signed(const std::string& raw_text, const std::string& certificate,
                            const std::string& raw_sign, int /*hash_nid: always SM3*/) {
    COpensslCertificate cert;
    if (!cert.FromDER(certificate)) return std::string();

    cms::Sm2P7Ptr p7(SM2_P7_new());
    // The type must be set first: it creates d.sign, and the content, certificate and signer calls
    // below refuse anything but signed data.
    if (!p7 || !SM2_P7_set_type(p7.get(), SM_OID_SM2P7SIGNED)) return std::string();
    // As for PKCS #7, a detached signature keeps a content info of type
    // SM2 data, without content, so that the structure still decodes.
    if (!SM2_P7_content_new(p7.get(), SM_OID_SM2P7DATA)) return std::string();
    if (raw_text.empty()) {
        // Frees the inner OCTET STRING but keeps the inner type. The content field is optional in
        // the template, so only the type is encoded.
        SM2_P7_ctrl(p7.get(), SM2_P7_OP_SET_DETACHED_SIGNATURE, 1, nullptr);
    } else if (!ASN1_OCTET_STRING_set(p7->d.sign->contents->d.data,
                                      reinterpret_cast<const unsigned char*>(raw_text.data()),
                                      int(raw_text.size()))) {
        return std::string();
    }
    // The structure takes its own reference, so cert may go out of scope independently.
    if (!SM2_P7_add_certificate(p7.get(), cert.get())) return std::string();

    cms::Sm2SignerInfoPtr si(SM2_SIGNER_INFO_new());
    if (!cms::SetSignerHead(si.get(), SM2_OBJ_nid2obj(SM_OID_SM3), SM2_OBJ_nid2obj(SM_OID_SM2),
                            cert.get()) ||
        !ASN1_OCTET_STRING_set(si->enc_digest,
                               reinterpret_cast<const unsigned char*>(raw_sign.data()),
                               int(raw_sign.size())))
        return std::string();
    // Also lists SM3 among the digest algorithms. Ownership of si moves only on success, so the
    // release comes after the check: without it si would be freed twice, and done earlier it would
    // leak on failure.
    if (!SM2_P7_add_signer(p7.get(), si.get())) return std::string();
    si.release();

    unsigned char* der = nullptr;
    const int len = i2d_SM2_P7(p7.get(), &der);
    // Frees the encoder's buffer on return, after the result string has copied it.
    OsslPtr<unsigned char> hold(der);
    return len > 0 ? std::string(reinterpret_cast<char*>(der), size_t(len)) : std::string();
}

int PKCS7Verify(const std::string& p7sig, const std::string& msg) {
    CPKCS7 p7(nullptr);
    if (!p7.FromDER(p7sig) || p7.type() != NID_pkcs7_signed) return 0;
    return p7.Verify(msg);
}

int PKCS7VerifyDigest(const std::string& p7sig, int digestNid, const std::string& digest) {
    CPKCS7 p7(nullptr);
    if (!p7.FromDER(p7sig) || p7.type() != NID_pkcs7_signed) return 0;
    return p7.VerifyDigest(digestNid, digest);
}

int SM2P7Verify(SM2_P7* sm2p7, char* msg, int msglen) {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    STACK_OF(SM2_SIGNER_INFO)* infos = SM2_P7_get_signer_info(sm2p7);
    if (infos == nullptr || sk_SM2_SIGNER_INFO_num(infos) == 0) return 0;

    int verified = 0;
    // One good signer is enough: the loop goes on through the rest, but a later failure does not
    // reset verified.
    for (int i = 0; i < sk_SM2_SIGNER_INFO_num(infos); ++i) {
        SM2_SIGNER_INFO* si = sk_SM2_SIGNER_INFO_value(infos, i);
        X509* cert = find_signer_cert(sm2p7, si);
        unsigned char* data = reinterpret_cast<unsigned char*>(msg);
        int len = msglen;
        // Without an outside message the carried content is checked.
        const ASN1_OCTET_STRING* content = carried_content(sm2p7);
        // A usable msg takes precedence over carried content. The null and length tests must
        // precede msg[0], which reads the first byte.
        if ((msg == nullptr || msglen <= 0 || msg[0] == 0) && content != nullptr &&
            ASN1_STRING_length(content) > 0) {
            data = const_cast<unsigned char*>(ASN1_STRING_get0_data(content));
            len = ASN1_STRING_length(content);
        }
        // With signed attributes the signature covers their DER, and the
        // data is bound to them by its SM3 digest in messageDigest.
        std::string attributes;
        if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
            // Happens for a detached signature checked with a null msg: there is nothing to hash,
            // so this signer is passed over.
            if (data == nullptr || len < 0) continue;
            unsigned char digest[SM3_DIGEST_LENGTH];
            sm::sm3(data, size_t(len), digest);
            attributes = signed_attributes_for(sm2p7, si, digest);
            if (attributes.empty()) continue;
            // From here data points into attributes, which is declared outside this block so that
            // it lives until the signature check below.
            data = reinterpret_cast<unsigned char*>(&attributes[0]);
            len = int(attributes.size());
        }
        if (SM2_P7_signatureVerify(sm2p7, si, cert, data, len) > 0) verified = 1;
    }
    return verified;
}
