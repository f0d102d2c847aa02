// The SM2 interfaces work on EC_KEY, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "sm/sm2.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <string.h>

#include "codec/OsslPtr.h"
#include "sm/sm2_internal.h"
#include "sm/sm3.h"

using namespace sm::detail;

extern "C" {
// Signs and verifies SM2 messages for EC_KEY keys, doing the secret and point arithmetic on
// fixed-size limbs and using the library's numbers only at the edges. A call first fetches the
// record that ec_sm2_check hangs on the key. It then hashes the identity, curve and public point
// into Z, hashes Z with the message into e, and combines e with the scalars. The record also
// caches values derived from the private and public key, and each use compares the key's current
// bytes with the cached ones before relying on them.
const unsigned char EC_SM2_p[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// a equals p - 3 (last byte 0xFC against 0xFF). The limb arithmetic has -3 built into its curve
// equation, so these bytes feed only the library group and Z.
const unsigned char EC_SM2_a[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
const unsigned char EC_SM2_b[32] = {
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93};
const unsigned char EC_SM2_n[32] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0x72, 0x03, 0xDF, 0x6B, 0x21, 0xC6, 0x05, 0x2B, 0x53, 0xBB, 0xF4, 0x09, 0x39, 0xD5, 0x41, 0x23};
const unsigned char EC_SM2_Gx[32] = {
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
const unsigned char EC_SM2_Gy[32] = {
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};
}

namespace {

namespace ec = sm::ec;

// A record as handed out, plus what the key's private value and public
// point give again and again (PrivateValues, the checked public point).
// Both are recomputed whenever the key's values change.
struct Sm2Record {
    EC_SM2_DATA data;  // first: an EC_SM2_DATA* is also the record's address
    // The 32-byte big-endian private value that priv was computed from. It is the cache key, so a
    // private key replaced on the EC_KEY is noticed at the next use.
    unsigned char priv_enc[32];
    bool priv_valid;
    PrivateValues priv;
    // Plain big-endian x || y that pub was decoded from, while pub itself holds Montgomery-form
    // limbs.
    unsigned char pub_enc[64];
    bool pub_valid;
    ec::Aff pub;
};

// Valid only for pointers made by ec_sm2_data_new, which allocates the whole Sm2Record. A bare
// EC_SM2_DATA would be read past its end. Null stays null.
Sm2Record* as_record(EC_SM2_DATA* data) { return reinterpret_cast<Sm2Record*>(data); }

EC_GROUP* build_group() {
    BnCtx ctx(BN_CTX_new());
    Bn p(BN_bin2bn(EC_SM2_p, 32, nullptr)), a(BN_bin2bn(EC_SM2_a, 32, nullptr)),
        b(BN_bin2bn(EC_SM2_b, 32, nullptr)), n(BN_bin2bn(EC_SM2_n, 32, nullptr)),
        gx(BN_bin2bn(EC_SM2_Gx, 32, nullptr)), gy(BN_bin2bn(EC_SM2_Gy, 32, nullptr));
    // One test covers all the allocations above; the smart pointers release whatever was built on
    // an early return.
    if (!ctx || !p || !a || !b || !n || !gx || !gy) return nullptr;
    OsslPtr<EC_GROUP> group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    if (!group) return nullptr;
    Point g(EC_POINT_new(group.get()));
    // The library's name for this curve makes keys encode with the curve
    // identifier 1.2.156.10197.1.301 rather than explicit parameters.
    if (!g ||
        !EC_POINT_set_affine_coordinates(group.get(), g.get(), gx.get(), gy.get(), ctx.get()) ||
        !EC_GROUP_set_generator(group.get(), g.get(), n.get(), BN_value_one()))
        return nullptr;
    EC_GROUP_set_curve_name(group.get(), NID_sm2);
    EC_GROUP_set_asn1_flag(group.get(), OPENSSL_EC_NAMED_CURVE);
    // The result is ignored because precomputation only affects speed.
    EC_GROUP_precompute_mult(group.get(), ctx.get());
    return group.release();
}

// The library calls this when a key goes away, also with a null ptr for a key that never had a
// record; ec_sm2_data_free accepts that.
void record_free(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    ec_sm2_data_free(static_cast<EC_SM2_DATA*>(ptr));
}

// A duplicated key gets a fresh record of its own.
int record_dup(CRYPTO_EX_DATA*, const CRYPTO_EX_DATA*, void** from_d, int, long, void*) {
    *from_d = ec_sm2_data_new();
    // Success even when the new record is null: ec_sm2_check treats a null slot as empty and tries
    // again on first use.
    return 1;
}

int record_index() {
    // The static registers the index once for the process. A failed registration leaves a negative
    // index, which ec_sm2_check refuses.
    static const int index = CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_EC_KEY, 0, nullptr, nullptr,
                                                     record_dup, record_free);
    return index;
}

}  // namespace

namespace sm {
namespace detail {

const EC_GROUP* sm2_group() {
    // Built on the first call and kept for the life of the process. A failed build is kept too, so
    // later calls also return null.
    static EC_GROUP* const group = build_group();
    return group;
}

// Rebuilds the key's public point inside the record's group by way of its affine coordinates, so
// the curve check runs against the SM2 constants even when the key carries another group. Null
// means no point, infinity or a failed check.
Point public_point(EC_KEY* key, const EC_SM2_DATA* rec, BN_CTX* ctx) {
    const EC_POINT* pub = key ? EC_KEY_get0_public_key(key) : nullptr;
    const EC_GROUP* kg = key ? EC_KEY_get0_group(key) : nullptr;
    if (pub == nullptr || kg == nullptr || EC_POINT_is_at_infinity(kg, pub)) return nullptr;
    BnCtxFrame frame(ctx);
    BIGNUM* x = frame.get();
    BIGNUM* y = frame.get();
    Point p(EC_POINT_new(rec->EC_Group));
    // The range test refuses coordinates that would only be right after reduction: x = p + 5
    // stands for the same field element as 5. EC_POINT_is_on_curve can return -1 for an error,
    // hence the comparison with 1.
    bool ok = y && p && EC_POINT_get_affine_coordinates(kg, pub, x, y, ctx) && !BN_is_negative(x) &&
              !BN_is_negative(y) && BN_cmp(x, rec->EC_p) < 0 && BN_cmp(y, rec->EC_p) < 0 &&
              EC_POINT_set_affine_coordinates(rec->EC_Group, p.get(), x, y, ctx) &&
              EC_POINT_is_on_curve(rec->EC_Group, p.get(), ctx) == 1;
    return ok ? std::move(p) : nullptr;
}

bool random_scalar(BIGNUM* k, const BIGNUM* n) {
    do {
        // The library draws from [0, n-1]; the loop drops zero, leaving [1, n-1].
        if (!BN_priv_rand_range(k, n)) return false;
    } while (BN_is_zero(k));
    return true;
}

bool random_scalar(ec::U256& k) {
    // Rejection sampling keeps k uniform: 32 random bytes, drawn again when
    // zero or not below n (less than one draw in 2^32).
    unsigned char buf[32];
    for (;;) {
        if (RAND_priv_bytes(buf, sizeof buf) != 1) return false;
        ec::u256_from_bytes(k, buf);
        if (!ec::u256_zero_mask(k) && ec::u256_less(k, ec::kN)) break;
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return true;
}

// Returns a pointer into the record, which the next call with a changed private value overwrites.
// Null means no private key, a negative one or one wider than 32 bytes. A value from n up to 2^256
// - 1 is accepted and reduced. Callers must still look at inv_ok and dg_ok, since a cached entry
// can have either one false.
const PrivateValues* private_values(EC_KEY* key, EC_SM2_DATA* data) {
    Sm2Record* rec = as_record(data);
    const BIGNUM* d = key ? EC_KEY_get0_private_key(key) : nullptr;
    unsigned char enc[32];
    if (rec == nullptr || d == nullptr || BN_is_negative(d) || BN_bn2binpad(d, enc, sizeof enc) < 0)
        return nullptr;
    // The comparison takes constant time because both sides are secret.
    if (rec->priv_valid && CRYPTO_memcmp(enc, rec->priv_enc, sizeof enc) == 0) {
        OPENSSL_cleanse(enc, sizeof enc);
        return &rec->priv;
    }
    PrivateValues& v = rec->priv;
    ec::U256 raw, one_d;
    ec::u256_from_bytes(raw, enc);
    ec::fn_reduce(v.d, raw);
    // With d kept in Montgomery form, one fn_mont_mul by a plain r gives the plain product r*d.
    ec::fn_to_mont(v.d_mont, v.d);
    ec::fn_add(one_d, v.d, ec::U256{{1, 0, 0, 0}});
    // For d = n - 1 the sum 1 + d is 0 mod n and has no inverse. fn_inv_mont then yields 0, and
    // this flag keeps that 0 from being used for signing.
    v.inv_ok = !ec::u256_zero_mask(one_d);
    ec::fn_inv_mont(v.inv_mont, one_d);
    ec::Jac dg;
    ec::mul_base(dg, v.d);
    // False when d is 0 mod n, because d*G is then infinity and has no coordinates.
    v.dg_ok = ec::point_to_bytes(v.dg, dg);
    memcpy(rec->priv_enc, enc, sizeof enc);
    rec->priv_valid = true;
    OPENSSL_cleanse(enc, sizeof enc);
    OPENSSL_cleanse(&raw, sizeof raw);
    OPENSSL_cleanse(&one_d, sizeof one_d);
    OPENSSL_cleanse(&dg, sizeof dg);
    return &v;
}

// Gives the validated public point in Montgomery form and, when xy is not null, its plain bytes
// for hashing. The curve check runs only when the bytes differ from the cached ones.
bool public_affine(EC_KEY* key, EC_SM2_DATA* data, ec::Aff* out, unsigned char* xy) {
    Sm2Record* rec = as_record(data);
    const EC_POINT* pub = key ? EC_KEY_get0_public_key(key) : nullptr;
    const EC_GROUP* kg = key ? EC_KEY_get0_group(key) : nullptr;
    if (rec == nullptr || pub == nullptr || kg == nullptr || EC_POINT_is_at_infinity(kg, pub))
        return false;
    BnCtx ctx(BN_CTX_new());
    if (!ctx) return false;
    unsigned char enc[64];
    {
        BnCtxFrame frame(ctx.get());
        BIGNUM* x = frame.get();
        BIGNUM* y = frame.get();
        // Padding to exactly 32 bytes fails for a wider coordinate, which a key on a larger curve
        // could have.
        if (!y || !EC_POINT_get_affine_coordinates(kg, pub, x, y, ctx.get()) || BN_is_negative(x) ||
            BN_is_negative(y) || BN_bn2binpad(x, enc, 32) != 32 ||
            BN_bn2binpad(y, enc + 32, 32) != 32)
            return false;
    }
    if (!rec->pub_valid || memcmp(enc, rec->pub_enc, sizeof enc) != 0) {
        // Dropped before decoding, which may overwrite pub. If the new point is refused, the old
        // pub_enc must not vouch for what pub then holds.
        rec->pub_valid = false;
        if (!ec::point_from_bytes(rec->pub, enc)) return false;
        memcpy(rec->pub_enc, enc, sizeof enc);
        rec->pub_valid = true;
    }
    *out = rec->pub;
    if (xy) memcpy(xy, enc, sizeof enc);
    return true;
}

// b must not be null: BN_bin2bn would then allocate a number that nobody frees. EC_SM2_sign checks
// both of its targets first.
bool set_bn(BIGNUM* b, const ec::U256& v) {
    unsigned char buf[32];
    ec::u256_to_bytes(buf, v);
    return BN_bin2bn(buf, sizeof buf, b) != nullptr;
}

// Hashes the parts in order as one continuous string, without separators. out needs room for the
// digest size of md.
bool digest_parts(const EVP_MD* md, unsigned char* out,
                  std::initializer_list<std::pair<const unsigned char*, size_t>> parts) {
    if (md != nullptr && md == sm::EVP_sm3()) {
        // Our own SM3 straight, without a digest context.
        SM3_CTX c;
        SM3_Init(&c);
        for (const auto& part : parts) SM3_Update(&c, part.first, part.second);
        SM3_Final(&c, out);
        OPENSSL_cleanse(&c, sizeof c);
        return true;
    }
    ScopedEvpMdCtx c;
    if (!c || md == nullptr) return false;
    bool ok = EVP_DigestInit_ex(c.get(), md, nullptr) == 1;
    // Empty parts are skipped, so an empty message may come with a null pointer. After one
    // failure, ok stops the remaining updates.
    for (const auto& part : parts)
        ok = ok && (part.second == 0 || EVP_DigestUpdate(c.get(), part.first, part.second) == 1);
    return ok && EVP_DigestFinal_ex(c.get(), out, nullptr) == 1;
}

}  // namespace detail
}  // namespace sm

namespace {

// e = H(Z || M) mod n as limbs.
bool message_value(EC_KEY* key, const char* id, const unsigned char* message, size_t msgLen,
                   const EVP_MD* md, int flag, EC_SM2_DATA* rec, sm::ec::U256* out) {
    Bn e(EC_SM2_HashIdMessage(key, id, message, msgLen, md, flag));
    if (!e) return false;
    unsigned char buf[32];
    // A 64-byte digest, for example, is cut down mod n here so that it fits the 32-byte buffer. A
    // digest of 32 bytes or fewer skips this and is reduced by fn_reduce below.
    if (BN_num_bytes(e.get()) > 32) {  // digests longer than SM3's
        BnCtx ctx(BN_CTX_new());
        if (!ctx || !BN_nnmod(e.get(), e.get(), rec->EC_n, ctx.get())) return false;
    }
    BN_bn2binpad(e.get(), buf, 32);
    sm::ec::u256_from_bytes(*out, buf);
    sm::ec::fn_reduce(*out, *out);
    return true;
}

}  // namespace

extern "C" {

EC_SM2_DATA* ec_sm2_data_new(void) {
    const EC_GROUP* master = sm2_group();
    if (master == nullptr) return nullptr;
    // Zeroed memory leaves both cache flags false and all pointers null, so the record can be
    // released at any stage of construction.
    Sm2Record* rec = static_cast<Sm2Record*>(OPENSSL_zalloc(sizeof(Sm2Record)));
    if (rec == nullptr) return nullptr;
    // From here the deleter, ec_sm2_data_free, owns the record and cleans up if a step below
    // fails.
    OsslPtr<EC_SM2_DATA> d(&rec->data);
    d->EC_p = BN_bin2bn(EC_SM2_p, 32, nullptr);
    d->EC_n = BN_bin2bn(EC_SM2_n, 32, nullptr);
    // Each record has its own copy, so freeing it leaves the shared group intact.
    d->EC_Group = EC_GROUP_dup(master);
    d->BASE_POINT =
        d->EC_Group ? EC_POINT_dup(EC_GROUP_get0_generator(d->EC_Group), d->EC_Group) : nullptr;
    if (!d->EC_p || !d->EC_n || !d->EC_Group || !d->BASE_POINT) return nullptr;
    return d.release();
}

void ec_sm2_data_free(EC_SM2_DATA* data) {
    if (data == nullptr) return;
    Sm2Record* rec = as_record(data);
    BN_free(data->EC_p);
    BN_free(data->EC_n);
    EC_POINT_free(data->BASE_POINT);
    EC_GROUP_free(data->EC_Group);
    // Clears the whole record, not just the EC_SM2_DATA at its front, because the cached part
    // holds d and the inverse of 1 + d.
    OPENSSL_clear_free(rec, sizeof *rec);
}

EC_SM2_DATA* ec_sm2_check(EC_KEY* key) {
    if (key == nullptr) return nullptr;
    const int index = record_index();
    if (index < 0) return nullptr;
    auto* data = static_cast<EC_SM2_DATA*>(EC_KEY_get_ex_data(key, index));
    if (data != nullptr) return data;
    OsslPtr<EC_SM2_DATA> made(ec_sm2_data_new());
    // Once attached, the record belongs to the key and record_free releases it, so made must let
    // go. If attaching fails, made still owns it and frees it.
    if (!made || !EC_KEY_set_ex_data(key, index, made.get())) return nullptr;
    return made.release();
}

// Looks only at the public point: a key with just a private value gives 0.
int EC_SM2_check_key(EC_KEY* key) {
    EC_SM2_DATA* rec = ec_sm2_check(key);
    BnCtx ctx(BN_CTX_new());
    if (rec == nullptr || !ctx) return 0;
    // public_point checks the range of x and y, the curve equation and the
    // point at infinity. The cofactor is 1, so every such point has order n
    // and n*P is the point at infinity without computing it.
    return public_point(key, rec, ctx.get()) ? 1 : 0;
}

int EC_SM2_ComputeZ(EC_KEY* key, const char* id, const EVP_MD* md, int flag, unsigned char* z) {
    EC_SM2_DATA* rec = ec_sm2_check(key);
    if (rec == nullptr || md == nullptr || z == nullptr) return 0;
    if (id == nullptr) id = SM2_DEFAULT_ID;
    const size_t idLen = strlen(id);
    // The identity length is hashed in bits, high byte first: the 16-character default gives 128,
    // so the bytes 0x00 0x80.
    const unsigned entl = unsigned(idLen * 8);
    const unsigned char entlBytes[2] = {uint8_t(entl >> 8), uint8_t(entl)};

    unsigned char xy[64];
    bool ok;
    if (flag == 0) {
        // Signing: d*G from the private key (which must also allow signing).
        const PrivateValues* v = private_values(key, rec);
        // Deriving the point from d lets a key without a stored public point sign, and makes Z
        // match the private key actually used.
        ok = v && v->inv_ok && v->dg_ok;
        if (ok) memcpy(xy, v->dg, sizeof xy);
    } else {
        sm::ec::Aff pub;
        ok = public_affine(key, rec, &pub, xy);
    }
    // When ok is false, xy may be unset; the short circuit keeps it out of the hash.
    ok = ok && digest_parts(md, z,
                            {{entlBytes, 2},
                             {reinterpret_cast<const unsigned char*>(id), idLen},
                             {EC_SM2_a, 32},
                             {EC_SM2_b, 32},
                             {EC_SM2_Gx, 32},
                             {EC_SM2_Gy, 32},
                             {xy, 64}});
    return ok ? EVP_MD_get_size(md) : 0;
}

BIGNUM* EC_SM2_HashIdMessage(EC_KEY* key, const char* id, const unsigned char* message,
                             size_t msgLen, const EVP_MD* md, int flag) {
    if (md == nullptr || (message == nullptr && msgLen != 0)) return nullptr;
    unsigned char z[EVP_MAX_MD_SIZE], e[EVP_MAX_MD_SIZE];
    const int zLen = EC_SM2_ComputeZ(key, id, md, flag, z);
    if (zLen <= 0 || !digest_parts(md, e, {{z, size_t(zLen)}, {message, msgLen}})) return nullptr;
    // The number drops leading zero bytes of the digest; message_value pads them back to 32.
    return BN_bin2bn(e, EVP_MD_get_size(md), nullptr);
}

int EC_SM2_sign(EC_KEY* key, const char* id, const unsigned char* message, size_t msgLen,
                EC_SM2_SIG* sig, const EVP_MD* md) {
    namespace ec = sm::ec;
    if (sig == nullptr || sig->r == nullptr || sig->s == nullptr) return 0;
    EC_SM2_DATA* rec = ec_sm2_check(key);
    if (rec == nullptr || EC_KEY_get0_private_key(key) == nullptr) return 0;
    ec::U256 e;
    // Flag 0 also settles that 1 + d has an inverse: EC_SM2_ComputeZ fails otherwise, so inv_mont
    // is usable below.
    if (!message_value(key, id, message, msgLen, md, 0, rec, &e)) return 0;
    const PrivateValues* v = private_values(key, rec);  // up to date after Z
    if (v == nullptr) return 0;
    ec::U256 k, r, s, t;
    ec::Jac kg;
    ec::Aff p1;
    int result = 1;
    for (;;) {
        if (!random_scalar(k)) {
            result = 0;
            break;
        }
        ec::mul_base(kg, k);
        // Fails only at infinity, which k in [1, n-1] does not reach.
        if (!ec::to_affine(p1, kg)) {
            result = -3;
            break;
        }
        // r = (e + x1) mod n; retry on r = 0 or r + k = n.
        unsigned char x1[32];
        // x1 leaves Montgomery form mod p and comes back as a plain integer for the arithmetic mod
        // n. Since p is larger than n, it may still need the reduction.
        ec::fp_to_bytes(x1, p1.x);
        ec::u256_from_bytes(t, x1);
        ec::fn_reduce(t, t);
        ec::fn_add(r, e, t);
        ec::fn_add(t, r, k);
        // With r = n - k, k - r*d becomes k*(1 + d) and s comes out as k itself, publishing the
        // nonce. The retry draws a new k.
        if (ec::u256_zero_mask(r) | ec::u256_zero_mask(t)) continue;
        // s = (1 + d)^-1 * (k - r*d) mod n; retry on s = 0.
        ec::fn_mont_mul(t, r, v->d_mont);
        ec::fn_sub(t, k, t);
        ec::fn_mont_mul(s, v->inv_mont, t);
        if (ec::u256_zero_mask(s)) continue;
        break;
    }
    // Anyone holding k and the signature can solve for d, as d = (k - s) / (r + s) mod n. Both
    // exits from the loop pass through this wipe.
    OPENSSL_cleanse(&k, sizeof k);
    OPENSSL_cleanse(&t, sizeof t);
    OPENSSL_cleanse(&kg, sizeof kg);
    if (result != 1) return result;
    return set_bn(sig->r, r) && set_bn(sig->s, s) ? 1 : 0;
}

int EC_SM2_verify(EC_KEY* key, const char* id, const unsigned char* message, size_t msgLen,
                  const EC_SM2_SIG* sig, const EVP_MD* md) {
    namespace ec = sm::ec;
    if (sig == nullptr) return -1;
    EC_SM2_DATA* rec = ec_sm2_check(key);
    if (rec == nullptr || sig->r == nullptr || sig->s == nullptr) return 0;
    const BIGNUM* n = rec->EC_n;
    // r and s in [1, n-1] before any point arithmetic.
    for (const BIGNUM* v : {sig->r, sig->s})
        if (BN_is_zero(v) || BN_is_negative(v) || BN_cmp(v, n) >= 0) return 0;
    ec::Aff p;
    if (!public_affine(key, rec, &p)) return 0;
    ec::U256 e, r, s, t;
    if (!message_value(key, id, message, msgLen, md, 1, rec, &e)) return 0;
    unsigned char buf[32];
    BN_bn2binpad(sig->r, buf, 32);
    ec::u256_from_bytes(r, buf);
    BN_bn2binpad(sig->s, buf, 32);
    ec::u256_from_bytes(s, buf);
    ec::fn_add(t, r, s);
    // With s = n - r, t is 0 and the public key would drop out of the equation, so the result
    // would no longer depend on the signer.
    if (ec::u256_zero_mask(t)) return 0;
    // (x1, y1) = s*G + t*P
    ec::Jac q;
    // Because P = d*G, the sum is (s + t*d)*G, which is k*G for a genuine signature. Continuing
    // the signing example: t = 2 + 8 = 10 and 8 + 10*3 = 38 = 5 mod 11, the k used there. The
    // variable-time routine is allowed since s, t and P are public.
    ec::mul_add_vartime(q, s, p, t);
    // R = (e + x1) mod n equals r exactly when x1 mod n = r - e mod n.
    ec::U256 c;
    ec::fn_sub(c, r, e);
    return ec::x_mod_n_equals(q, c) ? 1 : 0;
}

}  // extern "C"
