// The SM2 interfaces work on EC_KEY, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <limits.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include <vector>

#include "sm/sm2.h"
#include "sm/sm2_internal.h"
#include "sm/sm3.h"

using namespace sm::detail;

namespace {

// Wipes its bytes when it goes away: key streams and plain texts.
struct SecretBytes {
    std::vector<unsigned char> v;
    explicit SecretBytes(size_t n) : v(n) {}
    ~SecretBytes() { OPENSSL_cleanse(v.data(), v.size()); }
    unsigned char* data() { return v.data(); }
};

// d mod n for decryption: from the key's record, or for a private value
// the record does not keep (negative, wider than 256 bits) reduced here.
bool private_scalar(EC_KEY* key, EC_SM2_DATA* rec, sm::ec::U256* out) {
    if (const PrivateValues* v = private_values(key, rec)) {
        *out = v->d;
        return true;
    }
    const BIGNUM* d = key ? EC_KEY_get0_private_key(key) : nullptr;
    BnCtx ctx(BN_CTX_new());
    Bn dn(BN_secure_new());
    unsigned char buf[32];
    if (d == nullptr || !ctx || !dn || !BN_nnmod(dn.get(), d, rec->EC_n, ctx.get()) ||
        BN_bn2binpad(dn.get(), buf, 32) != 32)
        return false;
    sm::ec::u256_from_bytes(*out, buf);
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// C1 as the crypto library reads a 65-byte point: uncompressed (0x04) or
// hybrid (0x06/0x07 with the parity of y), below p and on the curve.
bool decode_c1(const unsigned char* c1, sm::ec::Aff* out) {
    const unsigned char form = c1[0];
    if (form != 0x04 && form != 0x06 && form != 0x07) return false;
    if (form != 0x04 && (c1[64] & 1) != (form & 1)) return false;
    return sm::ec::point_from_bytes(*out, c1 + 1);
}

}  // namespace

extern "C" {

int KDF(const unsigned char* Z, size_t zLen, size_t byteLen, unsigned char* K, const EVP_MD* md) {
    const size_t h = size_t(EVP_MD_get_size(md));
    unsigned char block[EVP_MAX_MD_SIZE];
    if (md == sm::EVP_sm3()) {
        // Our SM3: Z is absorbed once and the state copied for each counter.
        SM3_CTX base, c;
        SM3_Init(&base);
        SM3_Update(&base, Z, zLen);
        for (uint32_t ct = 1; byteLen != 0; ++ct) {
            const unsigned char counter[4] = {uint8_t(ct >> 24), uint8_t(ct >> 16),
                                              uint8_t(ct >> 8), uint8_t(ct)};
            c = base;
            SM3_Update(&c, counter, 4);
            SM3_Final(&c, block);
            const size_t take = byteLen < h ? byteLen : h;
            memcpy(K, block, take);
            K += take;
            byteLen -= take;
        }
        OPENSSL_cleanse(&base, sizeof base);
        OPENSSL_cleanse(&c, sizeof c);
        OPENSSL_cleanse(block, sizeof block);
        return 1;
    }
    for (uint32_t ct = 1; byteLen != 0; ++ct) {
        const unsigned char counter[4] = {uint8_t(ct >> 24), uint8_t(ct >> 16), uint8_t(ct >> 8),
                                          uint8_t(ct)};
        if (!digest_parts(md, block, {{Z, zLen}, {counter, 4}})) memset(block, 0, sizeof block);
        const size_t take = byteLen < h ? byteLen : h;
        memcpy(K, block, take);
        K += take;
        byteLen -= take;
    }
    OPENSSL_cleanse(block, sizeof block);
    return 1;
}

int EC_SM2_encrypt(EC_KEY* key, const unsigned char* msg, size_t msgLen, unsigned char* out,
                   const EVP_MD* md) {
    // An empty message has an empty key stream, which counts as all zero and
    // would make the retry loop below run for ever: it is refused.
    if (md == nullptr || msg == nullptr || msgLen == 0) return 0;
    const size_t h = size_t(EVP_MD_get_size(md));
    if (msgLen > size_t(INT_MAX) - SM2_POINT_LEN - h) return 0;
    const int total = int(SM2_POINT_LEN + h + msgLen);
    if (out == nullptr) return total;

    EC_SM2_DATA* rec = ec_sm2_check(key);
    sm::ec::Aff p;
    if (rec == nullptr || !public_affine(key, rec, &p)) return 0;
    sm::ec::U256 k;
    sm::ec::Jac c1, s;
    SecretBytes t(msgLen);
    unsigned char xy[64];
    unsigned char c1Bytes[SM2_POINT_LEN];
    c1Bytes[0] = 0x04;
    bool ok = true;
    for (;;) {
        if (!random_scalar(k)) {
            ok = false;
            break;
        }
        sm::ec::mul_base(c1, k);
        sm::ec::mul_point(s, p, k);
        if (!sm::ec::points_to_bytes(c1Bytes + 1, c1, xy, s)) {
            ok = false;
            break;
        }
        KDF(xy, sizeof xy, msgLen, t.data(), md);
        if (!IsArrayZero(t.data(), msgLen)) break;
    }
    OPENSSL_cleanse(&k, sizeof k);
    OPENSSL_cleanse(&s, sizeof s);
    if (!ok) {
        OPENSSL_cleanse(xy, sizeof xy);
        return 0;
    }
    unsigned char* c3 = out + SM2_POINT_LEN;
    unsigned char* c2 = c3 + h;
    ok = digest_parts(md, c3, {{xy, 32}, {msg, msgLen}, {xy + 32, 32}});
    OPENSSL_cleanse(xy, sizeof xy);
    if (!ok) {
        memset(out, 0, SM2_POINT_LEN + h);
        return 0;
    }
    memcpy(out, c1Bytes, SM2_POINT_LEN);
    for (size_t i = 0; i < msgLen; ++i) c2[i] = msg[i] ^ t.data()[i];
    return total;
}

int EC_SM2_decrypt(EC_KEY* key, const unsigned char* ct, size_t ctLen, unsigned char* pt,
                   const EVP_MD* md) {
    if (md == nullptr || ct == nullptr) return 0;
    const size_t h = size_t(EVP_MD_get_size(md));
    if (ctLen < SM2_POINT_LEN + h || ctLen - SM2_POINT_LEN - h > size_t(INT_MAX)) return 0;
    const size_t klen = ctLen - SM2_POINT_LEN - h;
    if (pt == nullptr) return int(klen);

    EC_SM2_DATA* rec = ec_sm2_check(key);
    sm::ec::U256 d;
    if (rec == nullptr || !private_scalar(key, rec, &d)) return 0;
    // C1 must decode to a point of the curve other than infinity.
    sm::ec::Aff c1;
    if (!decode_c1(ct, &c1)) return 0;
    unsigned char xy[64];
    sm::ec::Jac s;
    sm::ec::mul_point(s, c1, d);
    const bool finite = sm::ec::point_to_bytes(xy, s);
    OPENSSL_cleanse(&d, sizeof d);
    OPENSSL_cleanse(&s, sizeof s);
    if (!finite) return 0;
    SecretBytes m(klen);
    KDF(xy, sizeof xy, klen, m.data(), md);
    if (IsArrayZero(m.data(), klen)) {
        OPENSSL_cleanse(xy, sizeof xy);
        return 0;
    }
    const unsigned char* c3 = ct + SM2_POINT_LEN;
    const unsigned char* c2 = c3 + h;
    for (size_t i = 0; i < klen; ++i) m.data()[i] ^= c2[i];
    unsigned char u[EVP_MAX_MD_SIZE];
    bool ok = digest_parts(md, u, {{xy, 32}, {m.data(), klen}, {xy + 32, 32}}) &&
              CRYPTO_memcmp(u, c3, h) == 0;
    OPENSSL_cleanse(xy, sizeof xy);
    if (!ok) return 0;
    memcpy(pt, m.data(), klen);
    return int(klen);
}

}  // extern "C"
