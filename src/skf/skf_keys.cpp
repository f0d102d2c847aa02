// CSKFProvider: public-key blobs to crypto-library keys, and the SM2
// signature forms.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "codec/OsslPtr.h"
#include "skf/CSKFProvider.h"
#include "skf/skf_internal.h"
#include "sm/sm2.h"

// Turns the public-key and signature blobs of the token library into forms the crypto library
// works with, and compares a container's key with a certificate. skf_value256 supplies the 32
// bytes of a coordinate or signature number wherever a blob is read. The two key builders return
// new public-only keys that the caller must free, or null on failure. KeyMatchesCert exports the
// container's key and compares RSA keys as library objects, but ECC keys byte by byte as points.
bool skf_encode_sm2_signature(const ECCSIGNATUREBLOB& sig, bool der, std::string& out) {
    const BYTE* r = skf_value256(sig.r);
    const BYTE* s = skf_value256(sig.s);
    if (!der) {
        // Both halves keep their leading zeros, so the raw form is always 64 bytes and can be
        // split in the middle.
        out.assign(reinterpret_cast<const char*>(r), 32);
        out.append(reinterpret_cast<const char*>(s), 32);
        return true;
    }
    sm::SigPtr value(EC_SM2_SIG_new());  // holds two allocated numbers
    if (!value) return false;
    // The numbers are written into those value already owns, so nothing extra has to be freed.
    if (BN_bin2bn(r, 32, value->r) == nullptr || BN_bin2bn(s, 32, value->s) == nullptr)
        return false;
    unsigned char* buf = nullptr;
    // DER integers vary in length: a number whose top bit is set gains a leading zero byte, giving
    // 33 bytes. Two of those make 2 + 35 + 35 = 72 bytes in all.
    const int n = i2d_EC_SM2_SIG(value.get(), &buf);
    OsslPtr<unsigned char> hold(buf);
    if (n <= 0) return false;
    out.assign(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    return true;
}

EVP_PKEY* CSKFProvider::ECCPUBLICKEYBLOB2EVP_PKEY(const ECCPUBLICKEYBLOB* blob) {
    if (blob == nullptr) return nullptr;
    unsigned char point[65];
    point[0] = 0x04;  // uncompressed
    // The point is 1 + 32 + 32 = 65 bytes, with X at offset 1 and Y at offset 33.
    memcpy(point + 1, skf_value256(blob->XCoordinate), 32);
    memcpy(point + 33, skf_value256(blob->YCoordinate), 32);

    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    // The builder only notes where point lies; the bytes are copied by OSSL_PARAM_BLD_to_param, so
    // the array must live until then.
    if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point))
        return nullptr;
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
    return key;
}

EVP_PKEY* CSKFProvider::RSAPUBLICKEYBLOB2EVP_PKEY(const RSAPUBLICKEYBLOB* blob) {
    if (blob == nullptr) return nullptr;
    // All 256 modulus bytes as one number: a shorter modulus is right-aligned.
    OsslPtr<BIGNUM> n(BN_bin2bn(blob->Modulus, sizeof blob->Modulus, nullptr));
    // Leading zero bytes do not count, so an exponent field of 00 01 00 01 reads as 65537.
    OsslPtr<BIGNUM> e(BN_bin2bn(blob->PublicExponent, sizeof blob->PublicExponent, nullptr));
    // A blob left all zero by the library is turned down here and does not become a key.
    if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return nullptr;

    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
        return nullptr;
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
    return key;
}

// SAR_OK means the keys match. A mismatch, an unreadable certificate and a container of the wrong
// type all give SAR_FAIL, while a failed export returns the library's own code.
ULONG CSKFProvider::KeyMatchesCert(const std::string& cert, bool sign) {
    if (m_hContainer == nullptr || SKF_ExportPublicKey == nullptr) return SAR_FAIL;
    const auto* p = reinterpret_cast<const unsigned char*>(cert.data());
    OsslPtr<X509> x509(d2i_X509(nullptr, &p, static_cast<long>(cert.size())));
    // Borrowed from x509, so it must not be freed and is valid only as long as x509 is.
    EVP_PKEY* certKey = x509 ? X509_get0_pubkey(x509.get()) : nullptr;
    if (certKey == nullptr) return SAR_FAIL;
    const BOOL flag = sign ? TRUE : FALSE;
    const ULONG type = containerType(m_hContainer);
    if (EVP_PKEY_get_base_id(certKey) == EVP_PKEY_RSA) {
        if (type != SKF_CONTAINER_RSA) return SAR_FAIL;
        RSAPUBLICKEYBLOB blob;
        ULONG rv = exportRsaPublicKey(flag, blob);
        if (rv != SAR_OK) return rv;
        OsslPtr<EVP_PKEY> own(RSAPUBLICKEYBLOB2EVP_PKEY(&blob));
        return own && EVP_PKEY_eq(own.get(), certKey) == 1 ? SAR_OK : SAR_FAIL;
    }
    if (type != SKF_CONTAINER_ECC) return SAR_FAIL;
    ECCPUBLICKEYBLOB blob;
    ULONG rv = exportEccPublicKey(flag, blob);
    if (rv != SAR_OK) return rv;
    // The certificate's key as an uncompressed point: 04 || X || Y.
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(x509.get());
    // A compressed point has 33 bytes and is refused here, since it holds no Y to compare.
    if (bits == nullptr || ASN1_STRING_length(bits) != 65) return SAR_FAIL;
    const unsigned char* point = ASN1_STRING_get0_data(bits);
    return point[0] == 0x04 && memcmp(point + 1, skf_value256(blob.XCoordinate), 32) == 0 &&
                   memcmp(point + 33, skf_value256(blob.YCoordinate), 32) == 0
               ? SAR_OK
               : SAR_FAIL;
}
