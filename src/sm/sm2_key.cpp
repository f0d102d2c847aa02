// SM2 keys are EC_KEY objects, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sm/sm2_key.h"

#include "sm/sm2.h"
#include "sm/sm2_internal.h"

using namespace sm::detail;

void OsslDeleter<EC_KEY>::operator()(EC_KEY* p) const { EC_KEY_free(p); }

extern "C" {

EC_KEY* EC_KEY_SM2_init(EC_KEY* key) {
    // A key made here is ours until it is handed back.
    sm::EcKeyPtr made(key == nullptr ? EC_KEY_new() : nullptr);
    if (made) key = made.get();
    EC_SM2_DATA* rec = ec_sm2_check(key);
    // The key takes its own copy of the group. On failure a key passed in stays with the caller,
    // while made frees a new one.
    if (rec == nullptr || !EC_KEY_set_group(key, rec->EC_Group)) return nullptr;
    EC_KEY_set_flags(key, EC_FLAG_SM2_KEY);
    made.release();
    return key;
}

int EC_KEY_is_sm2(const EC_KEY* key) {
    // Looks at the marker alone, not at the group; a null key gives 0.
    return key != nullptr && (EC_KEY_get_flags(key) & EC_FLAG_SM2_KEY) != 0 ? 1 : 0;
}

EC_KEY* EC_KEY_from_BN(const BIGNUM* x, const BIGNUM* y, const BIGNUM* priv_key) {
    if (x == nullptr || y == nullptr) return nullptr;
    sm::EcKeyPtr key(EC_KEY_SM2_init(nullptr));
    BnCtx ctx(BN_CTX_new());
    if (!key || !ctx) return nullptr;
    // Borrowed from key, so it is valid only while key lives.
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    Point p(EC_POINT_new(group));
    // OpenSSL refuses coordinates that are not on the curve, and the key stores its own copy of
    // the point, so p can be freed on return.
    if (!p || !EC_POINT_set_affine_coordinates(group, p.get(), x, y, ctx.get()) ||
        !EC_KEY_set_public_key(key.get(), p.get()))
        return nullptr;
    if (priv_key != nullptr && !EC_KEY_set_private_key(key.get(), priv_key)) return nullptr;
    if (EC_SM2_check_key(key.get()) != 1) return nullptr;
    return key.release();
}

EC_KEY* EC_KEY_from_X509(X509* x509) {
    const ASN1_BIT_STRING* bits = x509 ? X509_get0_pubkey_bitstr(x509) : nullptr;
    // 65 bytes cover the reads below up to data[64]; a longer string passes and its tail is
    // ignored.
    if (bits == nullptr || ASN1_STRING_length(bits) < SM2_POINT_LEN) return nullptr;
    // 0x04 || x || y; the form byte is not examined.
    const unsigned char* data = ASN1_STRING_get0_data(bits);
    // Big-endian: x is bytes 1 to 32, y is bytes 33 to 64.
    Bn x(BN_bin2bn(data + 1, 32, nullptr)), y(BN_bin2bn(data + 33, 32, nullptr));
    if (!x || !y) return nullptr;
    return EC_KEY_from_BN(x.get(), y.get(), nullptr);
}

}  // extern "C"
