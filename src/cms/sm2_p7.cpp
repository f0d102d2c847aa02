// ASN.1 templates of the SM2 message structures and the operations that
// assemble signed data.
#include "cms/sm2_p7.h"

#include <openssl/asn1t.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "codec/OsslPtr.h"
#include "sm/sm_oid.h"

extern "C" {

// The library numbers our SM objects at run time, so the content type is
// translated to its internal number before the table below is consulted.
// Any other type selects no row and is kept as ANY.
static int sm2_p7_adb_cb(long* psel) {
    const int internal = translateinternalnid(int(*psel));
    *psel = internal;
    return 1;
}

// Frees the members that are not part of the encoding.
static int sm2_si_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*) {
    if (operation == ASN1_OP_FREE_PRE) {
        auto* si = reinterpret_cast<SM2_SIGNER_INFO*>(*pval);
        EVP_PKEY_free(si->pkey);
        si->pkey = nullptr;
    }
    return 1;
}

static int sm2_ri_cb(int operation, ASN1_VALUE** pval, const ASN1_ITEM*, void*) {
    if (operation == ASN1_OP_FREE_PRE) {
        auto* ri = reinterpret_cast<SM2_RECIP_INFO*>(*pval);
        X509_free(ri->cert);
        ri->cert = nullptr;
    }
    return 1;
}

// clang-format off
ASN1_ADB_TEMPLATE(sm2_p7_default) = ASN1_EXP_OPT(SM2_P7, d.other, ASN1_ANY, 0);

ASN1_ADB(SM2_P7) = {
    ADB_ENTRY(SM_OID_SM2P7DATA, ASN1_NDEF_EXP_OPT(SM2_P7, d.data, ASN1_OCTET_STRING_NDEF, 0)),
    ADB_ENTRY(SM_OID_SM2P7SIGNED, ASN1_NDEF_EXP_OPT(SM2_P7, d.sign, SM2_SIGNED, 0)),
    ADB_ENTRY(SM_OID_SM2P7ENVDATA, ASN1_NDEF_EXP_OPT(SM2_P7, d.enveloped, SM2_ENVELOPE, 0)),
    ADB_ENTRY(SM_OID_SM2P7SIGNENVDATA,
              ASN1_NDEF_EXP_OPT(SM2_P7, d.signed_and_enveloped, SM2_SIGN_ENVELOPE, 0)),
    ADB_ENTRY(SM_OID_SM2P7DIGEST, ASN1_NDEF_EXP_OPT(SM2_P7, d.digest, SM2_DIGEST, 0)),
    ADB_ENTRY(SM_OID_SM2P7ENCRYPTED, ASN1_NDEF_EXP_OPT(SM2_P7, d.encrypted, SM2_ENCRYPT, 0)),
} ASN1_ADB_END(SM2_P7, 0, type, sm2_p7_adb_cb, &sm2_p7_default_tt, nullptr);

ASN1_NDEF_SEQUENCE(SM2_P7) = {
    ASN1_SIMPLE(SM2_P7, type, ASN1_OBJECT),
    ASN1_ADB_OBJECT(SM2_P7),
} ASN1_NDEF_SEQUENCE_END(SM2_P7)

ASN1_NDEF_SEQUENCE(SM2_SIGNED) = {
    ASN1_SIMPLE(SM2_SIGNED, version, ASN1_INTEGER),
    ASN1_SET_OF(SM2_SIGNED, md_algs, X509_ALGOR),
    ASN1_SIMPLE(SM2_SIGNED, contents, SM2_P7),
    ASN1_IMP_SEQUENCE_OF_OPT(SM2_SIGNED, cert, X509, 0),
    ASN1_IMP_SET_OF_OPT(SM2_SIGNED, crl, X509_CRL, 1),
    ASN1_SET_OF(SM2_SIGNED, signer_info, SM2_SIGNER_INFO),
} ASN1_NDEF_SEQUENCE_END(SM2_SIGNED)

ASN1_SEQUENCE(SM2_ISSUER_AND_SERIAL) = {
    ASN1_SIMPLE(SM2_ISSUER_AND_SERIAL, issuer, X509_NAME),
    ASN1_SIMPLE(SM2_ISSUER_AND_SERIAL, serial, ASN1_INTEGER),
} ASN1_SEQUENCE_END(SM2_ISSUER_AND_SERIAL)

ASN1_SEQUENCE_cb(SM2_SIGNER_INFO, sm2_si_cb) = {
    ASN1_SIMPLE(SM2_SIGNER_INFO, version, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_SIGNER_INFO, issuer_and_serial, SM2_ISSUER_AND_SERIAL),
    ASN1_SIMPLE(SM2_SIGNER_INFO, digest_alg, X509_ALGOR),
    ASN1_IMP_SEQUENCE_OF_OPT(SM2_SIGNER_INFO, auth_attr, X509_ATTRIBUTE, 0),
    ASN1_SIMPLE(SM2_SIGNER_INFO, digest_enc_alg, X509_ALGOR),
    ASN1_SIMPLE(SM2_SIGNER_INFO, enc_digest, ASN1_OCTET_STRING),
    ASN1_IMP_SET_OF_OPT(SM2_SIGNER_INFO, unauth_attr, X509_ATTRIBUTE, 1),
} ASN1_SEQUENCE_END_cb(SM2_SIGNER_INFO, SM2_SIGNER_INFO)

ASN1_NDEF_SEQUENCE(SM2_ENVELOPE) = {
    ASN1_SIMPLE(SM2_ENVELOPE, version, ASN1_INTEGER),
    ASN1_SET_OF(SM2_ENVELOPE, recipientinfo, SM2_RECIP_INFO),
    ASN1_SIMPLE(SM2_ENVELOPE, enc_data, SM2_ENC_CONTENT),
} ASN1_NDEF_SEQUENCE_END(SM2_ENVELOPE)

ASN1_SEQUENCE_cb(SM2_RECIP_INFO, sm2_ri_cb) = {
    ASN1_SIMPLE(SM2_RECIP_INFO, version, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_RECIP_INFO, issuer_and_serial, SM2_ISSUER_AND_SERIAL),
    ASN1_SIMPLE(SM2_RECIP_INFO, key_enc_algor, X509_ALGOR),
    ASN1_SIMPLE(SM2_RECIP_INFO, enc_key, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END_cb(SM2_RECIP_INFO, SM2_RECIP_INFO)

ASN1_NDEF_SEQUENCE(SM2_ENC_CONTENT) = {
    ASN1_SIMPLE(SM2_ENC_CONTENT, content_type, ASN1_OBJECT),
    ASN1_SIMPLE(SM2_ENC_CONTENT, algorithm, X509_ALGOR),
    ASN1_IMP_OPT(SM2_ENC_CONTENT, enc_data, ASN1_OCTET_STRING_NDEF, 0),
} ASN1_NDEF_SEQUENCE_END(SM2_ENC_CONTENT)

ASN1_NDEF_SEQUENCE(SM2_SIGN_ENVELOPE) = {
    ASN1_SIMPLE(SM2_SIGN_ENVELOPE, version, ASN1_INTEGER),
    ASN1_SET_OF(SM2_SIGN_ENVELOPE, recipientinfo, SM2_RECIP_INFO),
    ASN1_SET_OF(SM2_SIGN_ENVELOPE, md_algs, X509_ALGOR),
    ASN1_SIMPLE(SM2_SIGN_ENVELOPE, enc_data, SM2_ENC_CONTENT),
    ASN1_IMP_SET_OF_OPT(SM2_SIGN_ENVELOPE, cert, X509, 0),
    ASN1_IMP_SET_OF_OPT(SM2_SIGN_ENVELOPE, crl, X509_CRL, 1),
    ASN1_SET_OF(SM2_SIGN_ENVELOPE, signer_info, SM2_SIGNER_INFO),
} ASN1_NDEF_SEQUENCE_END(SM2_SIGN_ENVELOPE)

ASN1_NDEF_SEQUENCE(SM2_DIGEST) = {
    ASN1_SIMPLE(SM2_DIGEST, version, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_DIGEST, md, X509_ALGOR),
    ASN1_SIMPLE(SM2_DIGEST, contents, SM2_P7),
    ASN1_SIMPLE(SM2_DIGEST, digest, ASN1_OCTET_STRING),
} ASN1_NDEF_SEQUENCE_END(SM2_DIGEST)

ASN1_NDEF_SEQUENCE(SM2_ENCRYPT) = {
    ASN1_SIMPLE(SM2_ENCRYPT, version, ASN1_INTEGER),
    ASN1_SIMPLE(SM2_ENCRYPT, enc_data, SM2_ENC_CONTENT),
} ASN1_NDEF_SEQUENCE_END(SM2_ENCRYPT)

IMPLEMENT_ASN1_FUNCTIONS(SM2_ISSUER_AND_SERIAL)
IMPLEMENT_ASN1_FUNCTIONS(SM2_SIGNER_INFO)
IMPLEMENT_ASN1_FUNCTIONS(SM2_RECIP_INFO)
IMPLEMENT_ASN1_FUNCTIONS(SM2_ENC_CONTENT)
IMPLEMENT_ASN1_FUNCTIONS(SM2_SIGNED)
IMPLEMENT_ASN1_FUNCTIONS(SM2_ENVELOPE)
IMPLEMENT_ASN1_FUNCTIONS(SM2_SIGN_ENVELOPE)
IMPLEMENT_ASN1_FUNCTIONS(SM2_DIGEST)
IMPLEMENT_ASN1_FUNCTIONS(SM2_ENCRYPT)
IMPLEMENT_ASN1_ALLOC_FUNCTIONS(SM2_P7)
    // clang-format on

    int i2d_SM2_P7(const SM2_P7* a, unsigned char** out) {
    return ASN1_item_i2d(reinterpret_cast<const ASN1_VALUE*>(a), out, ASN1_ITEM_rptr(SM2_P7));
}

// A message is taken only if what was read can be written back, and the
// written form reads back to the same message. The template decoder accepts a few BER forms that it
// cannot write back, such as an ANY whose tag is the end-of-contents tag ([UNIVERSAL 0], written
// back as the two bytes 00 00): a message holding one would verify or be stored in a form that no
// reader accepts afterwards.
SM2_P7* d2i_SM2_P7(SM2_P7** a, const unsigned char** in, long len) {
    if (in == nullptr) return nullptr;
    const unsigned char* p = *in;
    cms::Sm2P7Ptr p7(
        reinterpret_cast<SM2_P7*>(ASN1_item_d2i(nullptr, &p, len, ASN1_ITEM_rptr(SM2_P7))));
    if (!p7) return nullptr;
    unsigned char* raw = nullptr;
    const int derLen = i2d_SM2_P7(p7.get(), &raw);
    const OsslPtr<unsigned char> der(raw);
    if (derLen <= 0) return nullptr;
    // Written back as the very bytes read (DER, as every signature we make
    // is): reading those again gives the same message, so the second round
    // would only repeat the first.
    const bool same = p - *in == derLen && CRYPTO_memcmp(der.get(), *in, size_t(derLen)) == 0;
    const unsigned char* q = der.get();
    if (!same) {
        const cms::Sm2P7Ptr again(
            reinterpret_cast<SM2_P7*>(ASN1_item_d2i(nullptr, &q, derLen, ASN1_ITEM_rptr(SM2_P7))));
        if (!again || q != der.get() + derLen) return nullptr;
        raw = nullptr;
        const int againLen = i2d_SM2_P7(again.get(), &raw);
        const OsslPtr<unsigned char> derAgain(raw);
        if (againLen != derLen || CRYPTO_memcmp(der.get(), derAgain.get(), size_t(derLen)) != 0)
            return nullptr;
    }
    if (a != nullptr) {
        SM2_P7_free(*a);
        *a = p7.get();
    }
    *in = p;
    return p7.release();
}

int SM2_P7_type(const SM2_P7* p7) {
    if (p7 == nullptr || p7->type == nullptr) return -1;
    const int internal = translateinternalnid(OBJ_obj2nid(p7->type));
    return internal >= SM_OID_SM2P7DATA && internal <= SM_OID_SM2P7ENCRYPTED ? internal : -1;
}

int SM2_P7_set_type(SM2_P7* p7, int type) {
    if (p7 == nullptr) return 0;
    if (type != SM_OID_SM2P7SIGNED && type != SM_OID_SM2P7ENVDATA && type != SM_OID_SM2P7DATA)
        return 0;
    ASN1_OBJECT* obj = SM2_OBJ_nid2obj(type);
    if (obj == nullptr) return 0;

    // Whatever the structure held before goes with its old type: a spare
    // content info takes both over and frees them through the template.
    cms::Sm2P7Ptr old;
    if (p7->type != nullptr || p7->d.ptr != nullptr) {
        old.reset(SM2_P7_new());
        if (!old) return 0;
    }

    char* content = nullptr;
    if (type == SM_OID_SM2P7SIGNED) {
        OsslPtr<SM2_SIGNED> sign(SM2_SIGNED_new());
        if (!sign || !ASN1_INTEGER_set(sign->version, 1)) return 0;
        content = reinterpret_cast<char*>(sign.release());
    } else if (type == SM_OID_SM2P7ENVDATA) {
        content = reinterpret_cast<char*>(SM2_ENVELOPE_new());
    } else {
        content = reinterpret_cast<char*>(ASN1_OCTET_STRING_new());
    }
    if (content == nullptr) return 0;

    if (old) {
        old->type = p7->type;
        old->d.ptr = p7->d.ptr;
    }
    p7->type = obj;
    p7->d.ptr = content;
    return 1;
}

int SM2_P7_set_content(SM2_P7* p7, SM2_P7* p7_data) {
    if (SM2_P7_type(p7) != SM_OID_SM2P7SIGNED || p7->d.sign == nullptr) return 0;
    SM2_P7_free(p7->d.sign->contents);
    p7->d.sign->contents = p7_data;
    return 1;
}

int SM2_P7_content_new(SM2_P7* p7, int type) {
    cms::Sm2P7Ptr inner(SM2_P7_new());
    if (!inner || !SM2_P7_set_type(inner.get(), type) || !SM2_P7_set_content(p7, inner.get()))
        return 0;
    inner.release();  // p7 holds it now
    return 1;
}

long SM2_P7_ctrl(SM2_P7* p7, int cmd, long larg, char*) {
    if (SM2_P7_type(p7) != SM_OID_SM2P7SIGNED || p7->d.sign == nullptr) return 0;
    SM2_P7* inner = p7->d.sign->contents;
    switch (cmd) {
        case SM2_P7_OP_SET_DETACHED_SIGNATURE:
            p7->detached = int(larg);
            if (larg != 0 && SM2_P7_type(inner) == SM_OID_SM2P7DATA) {
                ASN1_OCTET_STRING_free(inner->d.data);
                inner->d.data = nullptr;
            }
            return larg;
        case SM2_P7_OP_GET_DETACHED_SIGNATURE:
            p7->detached = inner == nullptr || inner->d.ptr == nullptr ? 1 : 0;
            return p7->detached;
        default: return 0;
    }
}

int SM2_P7_add_signer(SM2_P7* p7, SM2_SIGNER_INFO* si) {
    if (SM2_P7_type(p7) != SM_OID_SM2P7SIGNED || p7->d.sign == nullptr || si == nullptr ||
        si->digest_alg == nullptr || si->digest_alg->algorithm == nullptr)
        return 0;
    SM2_SIGNED* sign = p7->d.sign;
    const ASN1_OBJECT* digest = si->digest_alg->algorithm;

    bool listed = false;
    for (int i = 0; i < sk_X509_ALGOR_num(sign->md_algs); ++i)
        if (OBJ_cmp(sk_X509_ALGOR_value(sign->md_algs, i)->algorithm, digest) == 0) listed = true;
    if (!listed) {
        // Our own objects come from the SM table; anything else the library
        // does not know is copied as it stands.
        const int nid = OBJ_obj2nid(digest);
        const int internal = translateinternalnid(nid);
        ASN1_OBJECT* found = SM2_OBJ_nid2obj(internal != -1 ? internal : nid);
        OsslPtr<ASN1_OBJECT> obj(found == nullptr || OBJ_cmp(found, digest) != 0 ? OBJ_dup(digest)
                                                                                 : found);
        OsslPtr<X509_ALGOR> alg(X509_ALGOR_new());
        if (!obj || !alg || !X509_ALGOR_set0(alg.get(), obj.get(), V_ASN1_NULL, nullptr)) return 0;
        obj.release();  // alg holds it now
        if (!sk_X509_ALGOR_push(sign->md_algs, alg.get())) return 0;
        alg.release();
    }
    return sk_SM2_SIGNER_INFO_push(sign->signer_info, si) > 0 ? 1 : 0;
}

int SM2_P7_add_certificate(SM2_P7* p7, X509* x509) {
    if (SM2_P7_type(p7) != SM_OID_SM2P7SIGNED || p7->d.sign == nullptr || x509 == nullptr) return 0;
    SM2_SIGNED* sign = p7->d.sign;
    if (sign->cert == nullptr && (sign->cert = sk_X509_new_null()) == nullptr) return 0;
    if (!X509_up_ref(x509)) return 0;
    OsslPtr<X509> ref(x509);
    if (!sk_X509_push(sign->cert, ref.get())) return 0;
    ref.release();  // the stack holds the reference now
    return 1;
}

STACK_OF(SM2_SIGNER_INFO) * SM2_P7_get_signer_info(SM2_P7* p7) {
    switch (SM2_P7_type(p7)) {
        case SM_OID_SM2P7SIGNED: return p7->d.sign ? p7->d.sign->signer_info : nullptr;
        case SM_OID_SM2P7SIGNENVDATA:
            return p7->d.signed_and_enveloped ? p7->d.signed_and_enveloped->signer_info : nullptr;
        default: return nullptr;
    }
}

}  // extern "C"
