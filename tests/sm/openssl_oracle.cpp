// The oracle needs EC_KEY to hand keys to our code, deprecated in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "openssl_oracle.h"

#include <openssl/asn1t.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "sm/sm2.h"

extern "C" {
// OpenSSL's DER form of an SM2 ciphertext. The template below fixes the element order: both
// coordinates, then the hash C3, then the encrypted data C2.
typedef struct {
    BIGNUM* x;
    BIGNUM* y;
    ASN1_OCTET_STRING* c3;
    ASN1_OCTET_STRING* c2;
} SM2_CIPHER_ASN1;
// Together with the IMPLEMENT line this yields the new, free, d2i and i2d functions that the two
// ciphertext converters use.
DECLARE_ASN1_FUNCTIONS(SM2_CIPHER_ASN1)
// clang-format off
ASN1_SEQUENCE(SM2_CIPHER_ASN1) = {
    ASN1_SIMPLE(SM2_CIPHER_ASN1, x, BIGNUM),
    ASN1_SIMPLE(SM2_CIPHER_ASN1, y, BIGNUM),
    ASN1_SIMPLE(SM2_CIPHER_ASN1, c3, ASN1_OCTET_STRING),
    ASN1_SIMPLE(SM2_CIPHER_ASN1, c2, ASN1_OCTET_STRING),
} ASN1_SEQUENCE_END(SM2_CIPHER_ASN1)
IMPLEMENT_ASN1_FUNCTIONS(SM2_CIPHER_ASN1)
// clang-format on
}
// Lets OsslPtr hold this type, so the converters release the structure on each return path.
SEALGATE_OSSL_DELETER(SM2_CIPHER_ASN1, SM2_CIPHER_ASN1_free)

namespace oracle {
namespace {
const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

// Takes either a private value or a public point, with the other one null. Given d, the point is
// computed and a key pair is built; given a point, the key is public only. A null result means
// OpenSSL did not accept the parameters.
sm::PkeyPtr from_params(const BIGNUM* d, const Bytes* point) {
    OsslPtr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
    OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    // Declared outside the branches because the builder keeps only a pointer to these bytes until
    // OSSL_PARAM_BLD_to_param copies them.
    Bytes pub;
    if (point) {
        pub = *point;
    } else {
        EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
        EC_POINT* p = EC_POINT_new(g);
        // With only the first scalar given, this computes d times the curve's generator, which is
        // the public point.
        EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr);
        unsigned char buf[65];
        EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, buf, 65, nullptr);
        pub.assign(reinterpret_cast<char*>(buf), 65);
        EC_POINT_free(p);
        EC_GROUP_free(g);
    }
    OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
    if (d) OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d);
    OsslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
    OsslPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                          params.get()) != 1)
        return nullptr;
    return sm::PkeyPtr(key);
}

// Prepares m for signing or verifying under the given identity. On success the key context stays
// attached to m, and the caller fetches it and frees it after m is gone.
bool digest_sign_init(EVP_MD_CTX* m, EVP_PKEY* key, const char* id, bool signing) {
    EVP_PKEY_CTX* p = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The identity goes in before the init below, since Z is hashed ahead of the message.
    if (p == nullptr || EVP_PKEY_CTX_set1_id(p, id, strlen(id)) != 1) {
        EVP_PKEY_CTX_free(p);
        return false;
    }
    EVP_MD_CTX_set_pkey_ctx(m, p);  // m does not own p: freed below by the caller's scope
    bool ok = signing ? EVP_DigestSignInit(m, nullptr, EVP_sm3(), nullptr, key) == 1
                      : EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, key) == 1;
    return ok;
}
}  // namespace

Bn hex_bn(const char* hex) {
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, hex);
    return Bn(b);
}

Bytes unhex(const char* hex) {
    long len = 0;
    unsigned char* p = OPENSSL_hexstr2buf(hex, &len);
    Bytes out(reinterpret_cast<char*>(p), size_t(len));
    OPENSSL_free(p);
    return out;
}

sm::PkeyPtr generate() { return sm::PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")); }
sm::PkeyPtr from_private(const BIGNUM* d) { return from_params(d, nullptr); }
sm::PkeyPtr from_public(const Bytes& point65) { return from_params(nullptr, &point65); }

Bytes public_point(EVP_PKEY* key) {
    unsigned char buf[65];
    size_t len = 0;
    // The buffer fits an uncompressed point exactly, and any failure to read it gives an empty
    // result.
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1)
        return {};
    return Bytes(reinterpret_cast<char*>(buf), len);
}

// A key without a private part leaves d null, and the result is then an empty Bn.
Bn private_value(EVP_PKEY* key) {
    BIGNUM* d = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d);
    return Bn(d);
}

// Rebuilds an OpenSSL key as the EC_KEY type that our code takes, from its coordinates and private
// value. For a public-only key, d is passed on as null.
sm::EcKeyPtr ours(EVP_PKEY* key) {
    Bytes pt = public_point(key);
    // Checked first because the reads below use bytes 1..32 and 33..64.
    if (pt.size() != 65) return nullptr;
    Bn x(BN_bin2bn(u8(pt) + 1, 32, nullptr)), y(BN_bin2bn(u8(pt) + 33, 32, nullptr));
    Bn d = private_value(key);
    return sm::EcKeyPtr(EC_KEY_from_BN(x.get(), y.get(), d.get()));
}

Bytes sign(EVP_PKEY* key, const Bytes& msg, const char* id) {
    OsslPtr<EVP_MD_CTX> m(EVP_MD_CTX_new());
    if (!digest_sign_init(m.get(), key, id, true)) return {};
    EVP_PKEY_CTX* p = EVP_MD_CTX_get_pkey_ctx(m.get());
    // Large enough for any SM2 signature: two integers of at most 33 bytes plus their headers give
    // 2 + 2 * (2 + 33) = 72.
    unsigned char sig[128];
    size_t len = sizeof sig;
    bool ok = EVP_DigestSign(m.get(), sig, &len, u8(msg), msg.size()) == 1;
    // m still refers to p, so m goes first and p after it. verify keeps the same order.
    m.reset();
    EVP_PKEY_CTX_free(p);
    return ok ? Bytes(reinterpret_cast<char*>(sig), len) : Bytes();
}

bool verify(EVP_PKEY* key, const Bytes& der, const Bytes& msg, const char* id) {
    OsslPtr<EVP_MD_CTX> m(EVP_MD_CTX_new());
    if (!digest_sign_init(m.get(), key, id, false)) return false;
    EVP_PKEY_CTX* p = EVP_MD_CTX_get_pkey_ctx(m.get());
    bool ok = EVP_DigestVerify(m.get(), u8(der), der.size(), u8(msg), msg.size()) == 1;
    m.reset();
    EVP_PKEY_CTX_free(p);
    return ok;
}

Bytes encrypt(EVP_PKEY* key, const Bytes& msg) {
    OsslPtr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t len = 0;
    if (!c || EVP_PKEY_encrypt_init(c.get()) != 1 ||
        EVP_PKEY_encrypt(c.get(), nullptr, &len, u8(msg), msg.size()) != 1)
        return {};
    Bytes out(len, '\0');
    if (EVP_PKEY_encrypt(c.get(), reinterpret_cast<unsigned char*>(&out[0]), &len, u8(msg),
                         msg.size()) != 1)
        return {};
    // The size from the first call is an upper bound; DER integers vary in length, so the unused
    // tail is cut off.
    out.resize(len);
    return out;
}

// out is meaningful only when the result is true: a failure in the second call leaves it filled
// with zeros.
bool decrypt(EVP_PKEY* key, const Bytes& asn1, Bytes* out) {
    OsslPtr<EVP_PKEY_CTX> c(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    size_t len = 0;
    if (!c || EVP_PKEY_decrypt_init(c.get()) != 1 ||
        EVP_PKEY_decrypt(c.get(), nullptr, &len, u8(asn1), asn1.size()) != 1)
        return false;
    out->assign(len, '\0');
    if (EVP_PKEY_decrypt(c.get(), reinterpret_cast<unsigned char*>(&(*out)[0]), &len, u8(asn1),
                         asn1.size()) != 1)
        return false;
    out->resize(len);
    return true;
}

Bytes raw_to_asn1(const Bytes& raw) {
    // The smallest input is 1 + 64 + 32 = 97 bytes, a ciphertext with empty C2. An input of 100
    // bytes carries 3 bytes of C2.
    if (raw.size() < 97 || raw[0] != 0x04) return {};
    OsslPtr<SM2_CIPHER_ASN1> c(SM2_CIPHER_ASN1_new());
    // The new function has already allocated x and y, so they are filled in place and freed with
    // the structure.
    BN_bin2bn(u8(raw) + 1, 32, c->x);
    BN_bin2bn(u8(raw) + 33, 32, c->y);
    ASN1_OCTET_STRING_set(c->c3, u8(raw) + 65, 32);
    ASN1_OCTET_STRING_set(c->c2, u8(raw) + 97, int(raw.size() - 97));
    unsigned char* der = nullptr;
    int len = i2d_SM2_CIPHER_ASN1(c.get(), &der);
    Bytes out = len > 0 ? Bytes(reinterpret_cast<char*>(der), size_t(len)) : Bytes();
    OPENSSL_free(der);
    return out;
}

Bytes asn1_to_raw(const Bytes& asn1) {
    const unsigned char* p = u8(asn1);
    OsslPtr<SM2_CIPHER_ASN1> c(d2i_SM2_CIPHER_ASN1(nullptr, &p, long(asn1.size())));
    // The append below always copies 32 bytes of C3, so another length is refused here.
    if (!c || ASN1_STRING_length(c->c3) != 32) return {};
    unsigned char xy[65];
    xy[0] = 0x04;
    // Padding to 32 bytes restores leading zeros that the DER integers lost, which keeps C3 at
    // offset 65 and C2 at 97.
    BN_bn2binpad(c->x, xy + 1, 32);
    BN_bn2binpad(c->y, xy + 33, 32);
    Bytes out(reinterpret_cast<char*>(xy), 65);
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(c->c3)), 32);
    out.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(c->c2)),
               size_t(ASN1_STRING_length(c->c2)));
    return out;
}

Bytes der_to_raw(const Bytes& der) {
    const unsigned char* p = u8(der);
    sm::SigPtr s(d2i_EC_SM2_SIG(nullptr, &p, long(der.size())));
    if (!s) return {};
    unsigned char raw[64];
    // A negative result means r or s does not fit in 32 bytes, and no raw form exists for it.
    if (BN_bn2binpad(s->r, raw, 32) < 0 || BN_bn2binpad(s->s, raw + 32, 32) < 0) return {};
    return Bytes(reinterpret_cast<char*>(raw), 64);
}

// raw must hold the full 64 bytes of r and s. The DER length varies, as leading zeros are dropped
// and a zero byte is added where the top bit is set.
Bytes raw_to_der(const Bytes& raw) {
    sm::SigPtr s(EC_SM2_SIG_new());
    BN_bin2bn(u8(raw), 32, s->r);
    BN_bin2bn(u8(raw) + 32, 32, s->s);
    unsigned char* der = nullptr;
    int len = i2d_EC_SM2_SIG(s.get(), &der);
    Bytes out = len > 0 ? Bytes(reinterpret_cast<char*>(der), size_t(len)) : Bytes();
    OPENSSL_free(der);
    return out;
}

Bytes sm3(const Bytes& data) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sm3(), nullptr);
    return Bytes(reinterpret_cast<char*>(md), len);
}

}  // namespace oracle
