// Field and scalar arithmetic of the SM2 curve on four 64-bit limbs, in
// Montgomery form, without branches or table indices that depend on values.
#include <string.h>

#include "sm/sm2_ec.h"

namespace sm {
namespace ec {

const U256 kP = {{0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull,
                  0xFFFFFFFEFFFFFFFFull}};
const U256 kN = {{0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull,
                  0xFFFFFFFEFFFFFFFFull}};

namespace {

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

// r = t < 2^256 + m ? t mod m : ..., where t (with its top bit hi) is
// below 2m: subtracts m once unless that goes negative.
__attribute__((always_inline)) inline void reduce_once(uint64_t r[4], const uint64_t t[4], uint64_t hi,
                                                       const uint64_t m[4])
{
    uint64_t s[4], borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 x = u128(t[i]) - m[i] - borrow;
        s[i] = uint64_t(x);
        borrow = uint64_t(x >> 64) & 1;
    }
    const uint64_t keep = 0 - (borrow & (hi ^ 1));  // t < m: keep t
    for (int i = 0; i < 4; ++i)
        r[i] = (t[i] & keep) | (s[i] & ~keep);
}

__attribute__((always_inline)) inline void mod_add(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                                                   const uint64_t m[4])
{
    uint64_t t[4], carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 x = u128(a[i]) + b[i] + carry;
        t[i] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
    reduce_once(r, t, carry, m);
}

__attribute__((always_inline)) inline void mod_sub(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                                                   const uint64_t m[4])
{
    uint64_t t[4], borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 x = u128(a[i]) - b[i] - borrow;
        t[i] = uint64_t(x);
        borrow = uint64_t(x >> 64) & 1;
    }
    const uint64_t mask = 0 - borrow;  // went negative: add m back
    uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const u128 x = u128(t[i]) + (m[i] & mask) + carry;
        r[i] = uint64_t(x);
        carry = uint64_t(x >> 64);
    }
}

// Montgomery product a*b/2^256 mod m (coarsely integrated operand scanning).
__attribute__((always_inline)) inline void mont_mul(uint64_t r[4], const uint64_t a[4], const uint64_t b[4],
                                                    const Modulus& mod)
{
    uint64_t t[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            const u128 x = u128(a[j]) * b[i] + t[j] + carry;
            t[j] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        u128 x = u128(t[4]) + carry;
        t[4] = uint64_t(x);
        t[5] = uint64_t(x >> 64);
        const uint64_t q = t[0] * mod.n0;
        x = u128(q) * mod.m[0] + t[0];
        carry = uint64_t(x >> 64);
        for (int j = 1; j < 4; ++j) {
            x = u128(q) * mod.m[j] + t[j] + carry;
            t[j - 1] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        x = u128(t[4]) + carry;
        t[3] = uint64_t(x);
        t[4] = t[5] + uint64_t(x >> 64);
    }
    reduce_once(r, t, t[4], mod.m);
}

// Montgomery squaring mod p: the off-diagonal products once and doubled,
// then four reduction steps (q = t0, as -p^-1 = 1 mod 2^64).
__attribute__((always_inline)) inline void mont_sqr_p(uint64_t r[4], const uint64_t a[4])
{
    uint64_t t[8];
    u128 x;
    uint64_t c;
    // Off-diagonal a_i*a_j, i < j.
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
    // Doubled.
    t[7] = t[6] >> 63;
    for (int i = 6; i > 1; --i)
        t[i] = (t[i] << 1) | (t[i - 1] >> 63);
    t[1] <<= 1;
    // Plus the squares a_i^2.
    x = u128(a[0]) * a[0];
    t[0] = uint64_t(x);
    c = uint64_t(x >> 64);
    for (int i = 1; i < 4; ++i) {
        const u128 sq = u128(a[i]) * a[i];
        x = u128(t[2 * i - 1]) + c;
        t[2 * i - 1] = uint64_t(x);
        x = u128(t[2 * i]) + uint64_t(sq) + uint64_t(x >> 64);
        t[2 * i] = uint64_t(x);
        c = uint64_t(sq >> 64) + uint64_t(x >> 64);
    }
    t[7] += c;
    // Reduction: four times t += t0*p, shift by one limb.
    uint64_t hi = 0;
    for (int i = 0; i < 4; ++i) {
        const uint64_t q = t[i];
        uint64_t carry = 0;
        for (int j = 0; j < 4; ++j) {
            x = u128(q) * kModP.m[j] + t[i + j] + carry;
            t[i + j] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        // Carry into the upper half, which is summed in after the loop.
        x = u128(t[i + 4]) + carry + hi;
        t[i + 4] = uint64_t(x);
        hi = uint64_t(x >> 64);
    }
    reduce_once(r, t + 4, hi, kModP.m);
}

void sqr_n(U256& r, const U256& a, int n)
{
    mont_sqr_p(r.v, a.v);
    for (int i = 1; i < n; ++i)
        mont_sqr_p(r.v, r.v);
}

constexpr uint64_t kOneN[4] = {1, 0, 0, 0};

}  // namespace

void u256_from_bytes(U256& r, const unsigned char in[32])
{
    for (int i = 0; i < 4; ++i) {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j)
            w = (w << 8) | in[8 * (3 - i) + j];
        r.v[i] = w;
    }
}

void u256_to_bytes(unsigned char out[32], const U256& a)
{
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j)
            out[8 * (3 - i) + j] = uint8_t(a.v[i] >> (56 - 8 * j));
}

bool u256_less(const U256& a, const U256& b)
{
    for (int i = 3; i >= 0; --i)
        if (a.v[i] != b.v[i])
            return a.v[i] < b.v[i];
    return false;
}

uint64_t u256_zero_mask(const U256& a)
{
    const uint64_t x = a.v[0] | a.v[1] | a.v[2] | a.v[3];
    return ((x | (0 - x)) >> 63) - 1;
}

void fp_add(U256& r, const U256& a, const U256& b) { mod_add(r.v, a.v, b.v, kModP.m); }
void fp_sub(U256& r, const U256& a, const U256& b) { mod_sub(r.v, a.v, b.v, kModP.m); }
void fp_neg(U256& r, const U256& a)
{
    const U256 zero = {{0, 0, 0, 0}};
    mod_sub(r.v, zero.v, a.v, kModP.m);
}
void fp_mul(U256& r, const U256& a, const U256& b) { mont_mul(r.v, a.v, b.v, kModP); }
void fp_sqr(U256& r, const U256& a) { mont_sqr_p(r.v, a.v); }

// p - 2 in bits, high to low: 31 ones, 0, 128 ones, 32 zeros, 32 ones, 30
// ones, 0, 1. The chain builds runs of ones and shifts them into place.
void fp_inv(U256& r, const U256& a)
{
    U256 x2, x3, x6, x12, x24, x30, x31, x32, t;
    sqr_n(t, a, 1);
    fp_mul(x2, t, a);
    sqr_n(t, x2, 1);
    fp_mul(x3, t, a);
    sqr_n(t, x3, 3);
    fp_mul(x6, t, x3);
    sqr_n(t, x6, 6);
    fp_mul(x12, t, x6);
    sqr_n(t, x12, 12);
    fp_mul(x24, t, x12);
    sqr_n(t, x24, 6);
    fp_mul(x30, t, x6);
    sqr_n(t, x30, 1);
    fp_mul(x31, t, a);
    sqr_n(t, x31, 1);
    fp_mul(x32, t, a);

    sqr_n(t, x31, 1);  // 31 ones, 0
    for (int i = 0; i < 4; ++i) {  // 128 ones
        sqr_n(t, t, 32);
        fp_mul(t, t, x32);
    }
    sqr_n(t, t, 32);  // 32 zeros
    sqr_n(t, t, 32);  // 32 ones
    fp_mul(t, t, x32);
    sqr_n(t, t, 30);  // 30 ones
    fp_mul(t, t, x30);
    sqr_n(t, t, 2);  // 0, 1
    fp_mul(r, t, a);
}

bool fp_from_bytes(U256& r, const unsigned char in[32])
{
    U256 a;
    u256_from_bytes(a, in);
    if (!u256_less(a, kP))
        return false;
    U256 r2;
    memcpy(r2.v, kModP.r2, sizeof r2.v);
    fp_mul(r, a, r2);
    return true;
}

void fp_to_bytes(unsigned char out[32], const U256& a)
{
    U256 t;
    mont_mul(t.v, a.v, kOneN, kModP);
    u256_to_bytes(out, t);
}

void fn_reduce(U256& r, const U256& a) { reduce_once(r.v, a.v, 0, kModN.m); }
void fn_add(U256& r, const U256& a, const U256& b) { mod_add(r.v, a.v, b.v, kModN.m); }
void fn_sub(U256& r, const U256& a, const U256& b) { mod_sub(r.v, a.v, b.v, kModN.m); }
void fn_mont_mul(U256& r, const U256& a, const U256& b) { mont_mul(r.v, a.v, b.v, kModN); }
void fn_to_mont(U256& r, const U256& a) { mont_mul(r.v, a.v, kModN.r2, kModN); }

// a^(n-2) in Montgomery form, four exponent bits at a time; the exponent
// is public, so its digits may pick table entries.
void fn_inv_mont(U256& r, const U256& a)
{
    U256 table[16];
    fn_to_mont(table[1], a);
    fn_to_mont(table[0], U256{{1, 0, 0, 0}});
    for (int i = 2; i < 16; ++i)
        fn_mont_mul(table[i], table[i - 1], table[1]);
    U256 e = kN;
    e.v[0] -= 2;  // n is odd and its low limb far above 2
    U256 acc = table[0];
    for (int i = 63; i >= 0; --i) {
        for (int j = 0; j < 4; ++j)
            fn_mont_mul(acc, acc, acc);
        fn_mont_mul(acc, acc, table[(e.v[i / 16] >> (4 * (i % 16))) & 15]);
    }
    r = acc;
}

}  // namespace ec
}  // namespace sm
