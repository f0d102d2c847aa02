#pragma once
// The field and scalar primitives of sm2_ec.h as inline functions, for the
// point code that calls them in its inner loops. Constant time throughout.
#include <stdint.h>
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "sm/sm2_ec.h"

namespace sm {
namespace ec {
namespace fast {

using u128 = unsigned __int128;

struct Modulus {
    uint64_t m[4];
    uint64_t n0;  // -m^-1 mod 2^64
    uint64_t r2[4];  // 2^512 mod m
};

constexpr uint64_t neg_inverse(uint64_t m0)
{
    uint64_t inv = 1;
    for (int i = 0; i < 6; ++i)
        inv *= 2 - m0 * inv;  // Newton: doubles the correct low bits
    return 0 - inv;
}

// 2^512 mod m by 512 modular doublings of 1; evaluated by the compiler.
constexpr Modulus make_modulus(uint64_t m0, uint64_t m1, uint64_t m2, uint64_t m3)
{
    Modulus mod{{m0, m1, m2, m3}, neg_inverse(m0), {1, 0, 0, 0}};
    for (int k = 0; k < 512; ++k) {
        uint64_t top = mod.r2[3] >> 63;
        for (int i = 3; i > 0; --i)
            mod.r2[i] = (mod.r2[i] << 1) | (mod.r2[i - 1] >> 63);
        mod.r2[0] <<= 1;
        bool ge = top != 0;
        if (!ge) {
            ge = true;
            for (int i = 3; i >= 0; --i)
                if (mod.r2[i] != mod.m[i]) {
                    ge = mod.r2[i] > mod.m[i];
                    break;
                }
        }
        if (ge) {
            uint64_t borrow = 0;
            for (int i = 0; i < 4; ++i) {
                const uint64_t x = mod.r2[i] - mod.m[i] - borrow;
                borrow = (mod.r2[i] < mod.m[i] || (mod.r2[i] == mod.m[i] && borrow)) ? 1 : 0;
                mod.r2[i] = x;
            }
        }
    }
    return mod;
}

constexpr Modulus kModP = make_modulus(0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull,
                                       0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull);
constexpr Modulus kModN = make_modulus(0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull,
                                       0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull);
static_assert(kModP.n0 == 1, "p = -1 mod 2^64");

// Add and subtract with carry: the processor's adc/sbb where there is one.
#if defined(__x86_64__)
inline unsigned char addc(unsigned char c, uint64_t a, uint64_t b, uint64_t* r)
{
    unsigned long long out;
    c = _addcarry_u64(c, a, b, &out);
    *r = out;
    return c;
}
inline unsigned char subb(unsigned char c, uint64_t a, uint64_t b, uint64_t* r)
{
    unsigned long long out;
    c = _subborrow_u64(c, a, b, &out);
    *r = out;
    return c;
}
#else
inline unsigned char addc(unsigned char c, uint64_t a, uint64_t b, uint64_t* r)
{
    const u128 x = u128(a) + b + c;
    *r = uint64_t(x);
    return uint8_t(x >> 64);
}
inline unsigned char subb(unsigned char c, uint64_t a, uint64_t b, uint64_t* r)
{
    const u128 x = u128(a) - b - c;
    *r = uint64_t(x);
    return uint8_t(uint64_t(x >> 64) & 1);
}
#endif

// t (with its top bit hi) below 2m, reduced to below m: subtracts m unless
// that goes negative, choosing by mask.
inline __attribute__((always_inline)) void reduce_once(uint64_t r[4], const uint64_t t[4], uint64_t hi,
                                                       const uint64_t m[4])
{
    uint64_t s[4];
    unsigned char b = 0;
    b = subb(b, t[0], m[0], &s[0]);
    b = subb(b, t[1], m[1], &s[1]);
    b = subb(b, t[2], m[2], &s[2]);
    b = subb(b, t[3], m[3], &s[3]);
    const uint64_t keep = 0 - (uint64_t(b) & (hi ^ 1));  // t < m: keep t
    r[0] = (t[0] & keep) | (s[0] & ~keep);
    r[1] = (t[1] & keep) | (s[1] & ~keep);
    r[2] = (t[2] & keep) | (s[2] & ~keep);
    r[3] = (t[3] & keep) | (s[3] & ~keep);
}

inline __attribute__((always_inline)) void mod_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                                                   const uint64_t m[4])
{
    uint64_t t[4];
    unsigned char c = 0;
    c = addc(c, a[0], b[0], &t[0]);
    c = addc(c, a[1], b[1], &t[1]);
    c = addc(c, a[2], b[2], &t[2]);
    c = addc(c, a[3], b[3], &t[3]);
    reduce_once(r, t, c, m);
}

inline __attribute__((always_inline)) void mod_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                                                   const uint64_t m[4])
{
    uint64_t t[4];
    unsigned char c = 0;
    c = subb(c, a[0], b[0], &t[0]);
    c = subb(c, a[1], b[1], &t[1]);
    c = subb(c, a[2], b[2], &t[2]);
    c = subb(c, a[3], b[3], &t[3]);
    const uint64_t mask = 0 - uint64_t(c);  // went negative: add m back
    c = 0;
    c = addc(c, t[0], m[0] & mask, &r[0]);
    c = addc(c, t[1], m[1] & mask, &r[1]);
    c = addc(c, t[2], m[2] & mask, &r[2]);
    addc(c, t[3], m[3] & mask, &r[3]);
}

// Montgomery product a*b/2^256 mod m (coarsely integrated operand scanning).
inline __attribute__((always_inline)) void mont_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                                                    const Modulus& mod)
{
    uint64_t t[6] = {0, 0, 0, 0, 0, 0};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const u128 x = u128(a[j]) * b[i] + t[j] + carry;
            t[j] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        t[5] = addc(0, t[4], carry, &t[4]);
        const uint64_t q = t[0] * mod.n0;
        u128 x = u128(q) * mod.m[0] + t[0];
        carry = uint64_t(x >> 64);
#pragma GCC unroll 3
        for (int j = 1; j < 4; ++j) {
            x = u128(q) * mod.m[j] + t[j] + carry;
            t[j - 1] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        const unsigned char c = addc(0, t[4], carry, &t[3]);
        t[4] = t[5] + c;
    }
    reduce_once(r, t, t[4], mod.m);
}

// Montgomery reduction mod p of the 512-bit t, by the form of p: with
// q = t_i, adding q*p*2^(64i) clears limb i and adds
// q*(2^192 - 2^160 - 2^32 + 1) one limb up, which takes shifts, not
// products.
inline __attribute__((always_inline)) void mont_reduce_p(uint64_t r[4], uint64_t t[8])
{
    uint64_t top = 0;
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const uint64_t q = t[i], lo = q << 32, hi = q >> 32;
        uint64_t a0, a1, a2, a3;
        unsigned char b = 0;
        b = subb(b, q, lo, &a0);
        b = subb(b, 0, hi, &a1);
        b = subb(b, 0, lo, &a2);
        subb(b, q, hi, &a3);  // no borrow: q*(2^192 + 1) > q*(2^160 + 2^32)
        unsigned char c = 0;
        c = addc(c, t[i + 1], a0, &t[i + 1]);
        c = addc(c, t[i + 2], a1, &t[i + 2]);
        c = addc(c, t[i + 3], a2, &t[i + 3]);
        c = addc(c, t[i + 4], a3, &t[i + 4]);
#pragma GCC unroll 3
        for (int j = i + 5; j < 8; ++j)
            c = addc(c, t[j], 0, &t[j]);
        top += c;
    }
    reduce_once(r, t + 4, top, kModP.m);
}

// 512-bit product of a and b, schoolbook.
inline __attribute__((always_inline)) void mul_wide(uint64_t t[8], const uint64_t a[4], const uint64_t b[4])
{
    uint64_t carry = 0;
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
        const u128 x = u128(a[j]) * b[0] + carry;
        t[j] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
    t[4] = carry;
#pragma GCC unroll 3
    for (int i = 1; i < 4; ++i) {
        carry = 0;
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) {
            const u128 x = u128(a[j]) * b[i] + t[i + j] + carry;
            t[i + j] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        t[i + 4] = carry;
    }
}

// 512-bit square: the off-diagonal products once and doubled, plus the
// squares.
inline __attribute__((always_inline)) void sqr_wide(uint64_t t[8], const uint64_t a[4])
{
    u128 x;
    uint64_t c;
    x = u128(a[0]) * a[1];
    t[1] = uint64_t(x);
    c = uint64_t(x >> 64);
    x = u128(a[0]) * a[2] + c;
    t[2] = uint64_t(x);
    c = uint64_t(x >> 64);
    x = u128(a[0]) * a[3] + c;
    t[3] = uint64_t(x);
    t[4] = uint64_t(x >> 64);
    x = u128(a[1]) * a[2] + t[3];
    t[3] = uint64_t(x);
    c = uint64_t(x >> 64);
    x = u128(a[1]) * a[3] + t[4] + c;
    t[4] = uint64_t(x);
    t[5] = uint64_t(x >> 64);
    x = u128(a[2]) * a[3] + t[5];
    t[5] = uint64_t(x);
    t[6] = uint64_t(x >> 64);
    t[7] = t[6] >> 63;
    t[6] = (t[6] << 1) | (t[5] >> 63);
    t[5] = (t[5] << 1) | (t[4] >> 63);
    t[4] = (t[4] << 1) | (t[3] >> 63);
    t[3] = (t[3] << 1) | (t[2] >> 63);
    t[2] = (t[2] << 1) | (t[1] >> 63);
    t[1] <<= 1;
    const u128 s0 = u128(a[0]) * a[0], s1 = u128(a[1]) * a[1], s2 = u128(a[2]) * a[2],
               s3 = u128(a[3]) * a[3];
    t[0] = uint64_t(s0);
    unsigned char k = 0;
    k = addc(k, t[1], uint64_t(s0 >> 64), &t[1]);
    k = addc(k, t[2], uint64_t(s1), &t[2]);
    k = addc(k, t[3], uint64_t(s1 >> 64), &t[3]);
    k = addc(k, t[4], uint64_t(s2), &t[4]);
    k = addc(k, t[5], uint64_t(s2 >> 64), &t[5]);
    k = addc(k, t[6], uint64_t(s3), &t[6]);
    addc(k, t[7], uint64_t(s3 >> 64), &t[7]);
}

inline __attribute__((always_inline)) void mont_sqr_p(uint64_t r[4], const uint64_t a[4])
{
    uint64_t t[8];
    sqr_wide(t, a);
    mont_reduce_p(r, t);
}


inline __attribute__((always_inline)) void add(U256& r, const U256& a, const U256& b) { mod_add(r.v, a.v, b.v, kModP.m); }
inline __attribute__((always_inline)) void sub(U256& r, const U256& a, const U256& b) { mod_sub(r.v, a.v, b.v, kModP.m); }
inline __attribute__((always_inline)) void neg(U256& r, const U256& a)
{
    const uint64_t zero[4] = {0, 0, 0, 0};
    mod_sub(r.v, zero, a.v, kModP.m);
}
inline __attribute__((always_inline)) void mul(U256& r, const U256& a, const U256& b)
{
    uint64_t t[8];
    mul_wide(t, a.v, b.v);
    mont_reduce_p(r.v, t);
}
inline __attribute__((always_inline)) void sqr(U256& r, const U256& a) { mont_sqr_p(r.v, a.v); }

}  // namespace fast
}  // namespace ec
}  // namespace sm
