// SM2 signature checks for bare signatures and for the signer information of
// SM2 signed data.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string.h>
#include <memory>

#include "cms/sm2_p7.h"
#include "codec/OsslPtr.h"
#include "sm/sm2.h"
#include "sm/sm2_key.h"
#include "sm/sm_oid.h"

namespace {

// One verification through the key's SM2 method: default identity, SM3,
// e computed from the message itself.
bool verify_once(EVP_PKEY* pkey, const unsigned char* sig, const unsigned char* msg,
                 size_t msglen) {
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    return ctx && EVP_PKEY_verify_init(ctx.get()) > 0 &&
           EVP_PKEY_verify(ctx.get(), sig, SM2_RAW_SIG_LEN, msg, msglen) > 0;
}

// The check both entry points share. Tokens of some makers write r and s
// little-endian, so a signature that fails as it stands is tried once more
// with both halves reversed. The caller's buffer is never changed.
int sm2_check(X509* x, const unsigned char* sig, const unsigned char* msg, size_t msglen) {
    sm::EcKeyPtr key(EC_KEY_from_X509(x));
    if (!key) return 0;
    sm::PkeyPtr pkey(EVP_PKEY_SM2_init(key.get()));
    if (!pkey) return 0;
    key.release();  // pkey holds it now
    if (verify_once(pkey.get(), sig, msg, msglen)) return 1;
    unsigned char swapped[SM2_RAW_SIG_LEN];
    memcpy(swapped, sig, sizeof swapped);
    reversebyte(swapped, 0, 32);
    reversebyte(swapped + 32, 0, 32);
    return verify_once(pkey.get(), swapped, msg, msglen) ? 1 : 0;
}

}  // namespace

extern "C" {

void reversebyte(unsigned char* src, int istart, int ilen) {
    if (src == nullptr || istart < 0 || ilen <= 0 || istart >= ilen) return;
    for (int i = istart, j = istart + ilen - 1; i < j; ++i, --j) {
        const unsigned char t = src[i];
        src[i] = src[j];
        src[j] = t;
    }
}

int SM2Verify(X509* x, unsigned char* puchsig, int isiglen, unsigned char* puchmsg, int imsglen) {
    if (x == nullptr || puchsig == nullptr || puchmsg == nullptr || isiglen <= 0 || imsglen <= 0)
        return 0;
    if (isiglen < SM2_RAW_SIG_LEN) return 0;
    return sm2_check(x, puchsig, puchmsg, size_t(imsglen));
}

int SM2_P7_signatureVerify(SM2_P7* p7, SM2_SIGNER_INFO* si, X509* x509, unsigned char* msg,
                           int msglen) {
    if (x509 == nullptr || msg == nullptr || msglen <= 0 || si == nullptr ||
        si->enc_digest == nullptr)
        return 0;
    const int type = SM2_P7_type(p7);
    if (type != SM_OID_SM2P7SIGNED && type != SM_OID_SM2P7SIGNENVDATA) return 0;
    if (ASN1_STRING_length(si->enc_digest) != SM2_RAW_SIG_LEN) return 0;
    // The signer's digest algorithm plays no part: SM2 signatures are
    // always over SM3(Z || M).
    return sm2_check(x509, ASN1_STRING_get0_data(si->enc_digest), msg, size_t(msglen));
}

}  // extern "C"
