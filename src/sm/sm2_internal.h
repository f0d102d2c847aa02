#pragma once
// Shared pieces of the SM2 sources; not part of the library's interface.
#include <openssl/bn.h>
#include <openssl/ec.h>

#include <initializer_list>
#include <memory>
#include <utility>

#include "codec/OsslPtr.h"
#include "sm/sm2.h"
#include "sm/sm2_ec.h"

namespace sm {
namespace detail {

using Bn = OsslPtr<BIGNUM>;
using BnCtx = OsslPtr<BN_CTX>;
using Point = OsslPtr<EC_POINT>;

// The process-wide SM2 group built from the curve constants, with generator,
// order and precomputed multiples of G. Records hold cheap duplicates.
const EC_GROUP* sm2_group();

// The key's public point moved into the record's group by its affine
// coordinates; null when the key has none or it is not on the SM2 curve.
Point public_point(EC_KEY* key, const EC_SM2_DATA* rec, BN_CTX* ctx);

// Draws k uniformly from [1, n-1].
bool random_scalar(BIGNUM* k, const BIGNUM* n);
bool random_scalar(ec::U256& k);

// What the private key d gives, kept in the key's record and brought up to
// date with the key on every call: d mod n (plain and Montgomery form),
// (1 + d)^-1 mod n in Montgomery form and d*G as x || y. Null when the key
// has no private key, or one that is negative or wider than 256 bits.
struct PrivateValues {
    ec::U256 d, d_mont, inv_mont;
    bool inv_ok;  // 1 + d is invertible mod n
    unsigned char dg[64];
    bool dg_ok;  // d*G is not the point at infinity
};
const PrivateValues* private_values(EC_KEY* key, EC_SM2_DATA* rec);

// The key's public point, checked (below p, on the curve, finite) and kept
// in the record; false when the key has none or it is not valid. xy, when
// given, receives x || y.
bool public_affine(EC_KEY* key, EC_SM2_DATA* rec, ec::Aff* out, unsigned char* xy = nullptr);

// Copies a 256-bit value into a big number; false when memory runs out.
bool set_bn(BIGNUM* b, const ec::U256& v);

// H(parts...) into out; false when the digest cannot run.
bool digest_parts(const EVP_MD* md, unsigned char* out,
                  std::initializer_list<std::pair<const unsigned char*, size_t>> parts);

}  // namespace detail
}  // namespace sm
