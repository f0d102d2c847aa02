// The SM2 interfaces work on EC_KEY, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <limits.h>
#include <string.h>

#include <vector>

#include "sm/sm2.h"
#include "sm/sm2_internal.h"

using namespace sm::detail;

namespace {

// Wipes its bytes when it goes away: key streams and plain texts.
struct SecretBytes {
    std::vector<unsigned char> v;
    explicit SecretBytes(size_t n) : v(n) {}
    ~SecretBytes() { OPENSSL_cleanse(v.data(), v.size()); }
    unsigned char* data() { return v.data(); }
};

// x || y of a point as 64 bytes.
bool point_xy(const EC_GROUP* group, const EC_POINT* pt, unsigned char xy[64], BN_CTX* ctx)
{
    BN_CTX_start(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    bool ok = y && EC_POINT_get_affine_coordinates(group, pt, x, y, ctx) &&
              Md_bn2bin(x, xy, 32) <= 32 && Md_bn2bin(y, xy + 32, 32) <= 32;
    BN_CTX_end(ctx);
    return ok;
}

}  // namespace

extern "C" {

int KDF(const unsigned char* Z, size_t zLen, size_t byteLen, unsigned char* K, const EVP_MD* md)
{
    const size_t h = size_t(EVP_MD_get_size(md));
    unsigned char block[EVP_MAX_MD_SIZE];
    for (uint32_t ct = 1; byteLen != 0; ++ct) {
        const unsigned char counter[4] = {uint8_t(ct >> 24), uint8_t(ct >> 16), uint8_t(ct >> 8),
                                          uint8_t(ct)};
        if (!digest_parts(md, block, {{Z, zLen}, {counter, 4}}))
            memset(block, 0, sizeof block);
        const size_t take = byteLen < h ? byteLen : h;
        memcpy(K, block, take);
        K += take;
        byteLen -= take;
    }
    OPENSSL_cleanse(block, sizeof block);
    return 1;
}

int EC_SM2_encrypt(EC_KEY* key, const unsigned char* msg, size_t msgLen, unsigned char* out,
                   const EVP_MD* md)
{
    // An empty message has an empty key stream, which counts as all zero and
    // would make the retry loop below run for ever: it is refused.
    if (md == nullptr || msg == nullptr || msgLen == 0)
        return 0;
    const size_t h = size_t(EVP_MD_get_size(md));
    if (msgLen > size_t(INT_MAX) - SM2_POINT_LEN - h)
        return 0;
    const int total = int(SM2_POINT_LEN + h + msgLen);
    if (out == nullptr)
        return total;

    EC_SM2_DATA* rec = ec_sm2_check(key);
    BnCtx ctx(BN_CTX_new());
    if (rec == nullptr || !ctx)
        return 0;
    const EC_GROUP* group = rec->EC_Group;
    Point p = public_point(key, rec, ctx.get());
    if (!p)
        return 0;
    Bn k(BN_secure_new());
    Point c1(EC_POINT_new(group)), s(EC_POINT_new(group));
    SecretBytes t(msgLen);
    unsigned char xy[64];
    unsigned char c1Bytes[SM2_POINT_LEN];
    if (!k || !c1 || !s)
        return 0;
    BN_set_flags(k.get(), BN_FLG_CONSTTIME);
    for (;;) {
        if (!random_scalar(k.get(), rec->EC_n) ||
            !EC_POINT_mul(group, c1.get(), k.get(), nullptr, nullptr, ctx.get()) ||
            EC_POINT_point2oct(group, c1.get(), POINT_CONVERSION_UNCOMPRESSED, c1Bytes,
                               sizeof c1Bytes, ctx.get()) != SM2_POINT_LEN ||
            !EC_POINT_mul(group, s.get(), nullptr, p.get(), k.get(), ctx.get()) ||
            !point_xy(group, s.get(), xy, ctx.get()))
            return 0;
        KDF(xy, sizeof xy, msgLen, t.data(), md);
        if (!IsArrayZero(t.data(), msgLen))
            break;
    }
    unsigned char* c3 = out + SM2_POINT_LEN;
    unsigned char* c2 = c3 + h;
    bool ok = digest_parts(md, c3, {{xy, 32}, {msg, msgLen}, {xy + 32, 32}});
    OPENSSL_cleanse(xy, sizeof xy);
    if (!ok) {
        memset(out, 0, SM2_POINT_LEN + h);
        return 0;
    }
    memcpy(out, c1Bytes, SM2_POINT_LEN);
    for (size_t i = 0; i < msgLen; ++i)
        c2[i] = msg[i] ^ t.data()[i];
    return total;
}

int EC_SM2_decrypt(EC_KEY* key, const unsigned char* ct, size_t ctLen, unsigned char* pt,
                   const EVP_MD* md)
{
    if (md == nullptr || ct == nullptr)
        return 0;
    const size_t h = size_t(EVP_MD_get_size(md));
    if (ctLen < SM2_POINT_LEN + h || ctLen - SM2_POINT_LEN - h > size_t(INT_MAX))
        return 0;
    const size_t klen = ctLen - SM2_POINT_LEN - h;
    if (pt == nullptr)
        return int(klen);

    EC_SM2_DATA* rec = ec_sm2_check(key);
    const BIGNUM* d = key ? EC_KEY_get0_private_key(key) : nullptr;
    BnCtx ctx(BN_CTX_new());
    if (rec == nullptr || d == nullptr || !ctx)
        return 0;
    const EC_GROUP* group = rec->EC_Group;
    Point c1(EC_POINT_new(group)), s(EC_POINT_new(group));
    if (!c1 || !s)
        return 0;
    // C1 must decode to a point of the curve other than infinity.
    if (!EC_POINT_oct2point(group, c1.get(), ct, SM2_POINT_LEN, ctx.get()) ||
        EC_POINT_is_on_curve(group, c1.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(group, c1.get()))
        return 0;
    unsigned char xy[64];
    if (!EC_POINT_mul(group, s.get(), nullptr, c1.get(), d, ctx.get()) ||
        !point_xy(group, s.get(), xy, ctx.get()))
        return 0;
    SecretBytes m(klen);
    KDF(xy, sizeof xy, klen, m.data(), md);
    if (IsArrayZero(m.data(), klen)) {
        OPENSSL_cleanse(xy, sizeof xy);
        return 0;
    }
    const unsigned char* c3 = ct + SM2_POINT_LEN;
    const unsigned char* c2 = c3 + h;
    for (size_t i = 0; i < klen; ++i)
        m.data()[i] ^= c2[i];
    unsigned char u[EVP_MAX_MD_SIZE];
    bool ok = digest_parts(md, u, {{xy, 32}, {m.data(), klen}, {xy + 32, 32}}) &&
              CRYPTO_memcmp(u, c3, h) == 0;
    OPENSSL_cleanse(xy, sizeof xy);
    if (!ok)
        return 0;
    memcpy(pt, m.data(), klen);
    return int(klen);
}

}  // extern "C"
