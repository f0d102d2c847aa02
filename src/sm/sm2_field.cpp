// Field and scalar arithmetic of the SM2 curve on four 64-bit limbs, in
// Montgomery form, without branches or table indices that depend on values.
#include <string.h>
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "sm/sm2_ec.h"
#include "sm/sm2_fp.h"

namespace sm {
namespace ec {

const U256 kP = {
    {0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull}};
const U256 kN = {
    {0x53BBF40939D54123ull, 0x7203DF6B21C6052Bull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFEFFFFFFFFull}};

namespace fast {

#if defined(__x86_64__)
namespace {
bool cpu_has_mulx_adx() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    return (ebx & (1u << 8)) && (ebx & (1u << 19));  // BMI2, ADX
}
}  // namespace

bool use_mulx_adx = cpu_has_mulx_adx();
#endif

void mul_portable(U256& r, const U256& a, const U256& b) {
    uint64_t t[8];
    mul_wide(t, a.v, b.v);
    mont_reduce_p(r.v, t);
}
void sqr_portable(U256& r, const U256& a) { mont_sqr_p(r.v, a.v); }

}  // namespace fast

bool fp_use_mulx_adx(bool on) {
#if defined(__x86_64__)
    static const bool available = fast::use_mulx_adx;
    fast::use_mulx_adx = on && available;
    return fast::use_mulx_adx;
#else
    (void)on;
    return false;
#endif
}

namespace {

using namespace fast;

void sqr_n(U256& r, const U256& a, int n) {
    fast::sqr(r, a);
    for (int i = 1; i < n; ++i) fast::sqr(r, r);
}

constexpr uint64_t kOneN[4] = {1, 0, 0, 0};

}  // namespace

void u256_from_bytes(U256& r, const unsigned char in[32]) {
    for (int i = 0; i < 4; ++i) {
        uint64_t w = 0;
        for (int j = 0; j < 8; ++j) w = (w << 8) | in[8 * (3 - i) + j];
        r.v[i] = w;
    }
}

void u256_to_bytes(unsigned char out[32], const U256& a) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 8; ++j) out[8 * (3 - i) + j] = uint8_t(a.v[i] >> (56 - 8 * j));
}

bool u256_less(const U256& a, const U256& b) {
    for (int i = 3; i >= 0; --i)
        if (a.v[i] != b.v[i]) return a.v[i] < b.v[i];
    return false;
}

uint64_t u256_zero_mask(const U256& a) {
    const uint64_t x = a.v[0] | a.v[1] | a.v[2] | a.v[3];
    return ((x | (0 - x)) >> 63) - 1;
}

void fp_add(U256& r, const U256& a, const U256& b) { fast::add(r, a, b); }
void fp_sub(U256& r, const U256& a, const U256& b) { fast::sub(r, a, b); }
void fp_neg(U256& r, const U256& a) { fast::neg(r, a); }
void fp_mul(U256& r, const U256& a, const U256& b) { fast::mul(r, a, b); }
void fp_sqr(U256& r, const U256& a) { fast::sqr(r, a); }

// p - 2 in bits, high to low: 31 ones, 0, 128 ones, 32 zeros, 32 ones, 30
// ones, 0, 1. The chain builds runs of ones and shifts them into place.
void fp_inv(U256& r, const U256& a) {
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

    sqr_n(t, x31, 1);              // 31 ones, 0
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

bool fp_from_bytes(U256& r, const unsigned char in[32]) {
    U256 a;
    u256_from_bytes(a, in);
    if (!u256_less(a, kP)) return false;
    U256 r2;
    memcpy(r2.v, kModP.r2, sizeof r2.v);
    fp_mul(r, a, r2);
    return true;
}

void fp_to_bytes(unsigned char out[32], const U256& a) {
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
void fn_inv_mont(U256& r, const U256& a) {
    U256 table[16];
    fn_to_mont(table[1], a);
    fn_to_mont(table[0], U256{{1, 0, 0, 0}});
    for (int i = 2; i < 16; ++i) fn_mont_mul(table[i], table[i - 1], table[1]);
    U256 e = kN;
    e.v[0] -= 2;  // n is odd and its low limb far above 2
    U256 acc = table[0];
    for (int i = 63; i >= 0; --i) {
        for (int j = 0; j < 4; ++j) fn_mont_mul(acc, acc, acc);
        fn_mont_mul(acc, acc, table[(e.v[i / 16] >> (4 * (i % 16))) & 15]);
    }
    r = acc;
}

}  // namespace ec
}  // namespace sm
