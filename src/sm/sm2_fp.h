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
    uint64_t n0;     // -m^-1 mod 2^64
    uint64_t r2[4];  // 2^512 mod m
};

constexpr uint64_t neg_inverse(uint64_t m0) {
    uint64_t inv = 1;
    for (int i = 0; i < 6; ++i) inv *= 2 - m0 * inv;  // Newton: doubles the correct low bits
    return 0 - inv;
}

// 2^512 mod m by 512 modular doublings of 1; evaluated by the compiler.
constexpr Modulus make_modulus(uint64_t m0, uint64_t m1, uint64_t m2, uint64_t m3) {
    Modulus mod{{m0, m1, m2, m3}, neg_inverse(m0), {1, 0, 0, 0}};
    for (int k = 0; k < 512; ++k) {
        uint64_t top = mod.r2[3] >> 63;
        for (int i = 3; i > 0; --i) mod.r2[i] = (mod.r2[i] << 1) | (mod.r2[i - 1] >> 63);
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
inline unsigned char addc(unsigned char c, uint64_t a, uint64_t b, uint64_t* r) {
    unsigned long long out;
    c = _addcarry_u64(c, a, b, &out);
    *r = out;
    return c;
}
inline unsigned char subb(unsigned char c, uint64_t a, uint64_t b, uint64_t* r) {
    unsigned long long out;
    c = _subborrow_u64(c, a, b, &out);
    *r = out;
    return c;
}
#else
inline unsigned char addc(unsigned char c, uint64_t a, uint64_t b, uint64_t* r) {
    const u128 x = u128(a) + b + c;
    *r = uint64_t(x);
    return uint8_t(x >> 64);
}
inline unsigned char subb(unsigned char c, uint64_t a, uint64_t b, uint64_t* r) {
    const u128 x = u128(a) - b - c;
    *r = uint64_t(x);
    return uint8_t(uint64_t(x >> 64) & 1);
}
#endif

// t (with its top bit hi) below 2m, reduced to below m: subtracts m unless
// that goes negative, choosing by mask.
inline __attribute__((always_inline)) void reduce_once(uint64_t r[4], const uint64_t t[4],
                                                       uint64_t hi, const uint64_t m[4]) {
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

inline __attribute__((always_inline)) void mod_add(uint64_t r[4], const uint64_t a[4],
                                                   const uint64_t b[4], const uint64_t m[4]) {
    uint64_t t[4];
    unsigned char c = 0;
    c = addc(c, a[0], b[0], &t[0]);
    c = addc(c, a[1], b[1], &t[1]);
    c = addc(c, a[2], b[2], &t[2]);
    c = addc(c, a[3], b[3], &t[3]);
    reduce_once(r, t, c, m);
}

inline __attribute__((always_inline)) void mod_sub(uint64_t r[4], const uint64_t a[4],
                                                   const uint64_t b[4], const uint64_t m[4]) {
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
inline __attribute__((always_inline)) void mont_mul(uint64_t r[4], const uint64_t a[4],
                                                    const uint64_t b[4], const Modulus& mod) {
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
inline __attribute__((always_inline)) void mont_reduce_p(uint64_t r[4], uint64_t t[8]) {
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
        for (int j = i + 5; j < 8; ++j) c = addc(c, t[j], 0, &t[j]);
        top += c;
    }
    reduce_once(r, t + 4, top, kModP.m);
}

// 512-bit product of a and b, schoolbook.
inline __attribute__((always_inline)) void mul_wide(uint64_t t[8], const uint64_t a[4],
                                                    const uint64_t b[4]) {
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
inline __attribute__((always_inline)) void sqr_wide(uint64_t t[8], const uint64_t a[4]) {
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

inline __attribute__((always_inline)) void mont_sqr_p(uint64_t r[4], const uint64_t a[4]) {
    uint64_t t[8];
    sqr_wide(t, a);
    mont_reduce_p(r, t);
}

// clang-format off
#if defined(__x86_64__)
// The same product and square mod p with mulx and the two carry chains of
// adcx/adox, for processors that have BMI2 and ADX (chosen once at start,
// see use_mulx_adx). The product is formed whole in registers, then its low
// half is reduced four limbs at a time by the form of p: with q the lowest
// limb, (w + q*p)/2^64 = (w >> 64) + q*(2^192 - 2^160 - 2^32 + 1), which
// stays below 2^256, so the window is kept mod 2^256. The high half is
// added last and p subtracted once by cmov: no branch, no table.
#define SM2_REDUCE_ROUND(W0, W1, W2, W3)                                     \
    "mov %%" W0 ", %%rax\n\tshl $32, %%rax\n\t"                            \
    "mov %%" W0 ", %%rbx\n\tshr $32, %%rbx\n\t"                            \
    "add %%" W0 ", %%" W1 "\n\tadc $0, %%" W2 "\n\tadc $0, %%" W3           \
    "\n\tadc $0, %%" W0 "\n\t"                                              \
    "sub %%rax, %%" W1 "\n\tsbb %%rbx, %%" W2 "\n\tsbb %%rax, %%" W3         \
    "\n\tsbb %%rbx, %%" W0 "\n\t"
// Low half in r8..r11, high half in r12, r13, r14 and H3; result to (%rdi).
#define SM2_REDUCE_TAIL(H3)                                                   \
    SM2_REDUCE_ROUND("r8", "r9", "r10", "r11")                                \
    SM2_REDUCE_ROUND("r9", "r10", "r11", "r8")                                \
    SM2_REDUCE_ROUND("r10", "r11", "r8", "r9")                                \
    SM2_REDUCE_ROUND("r11", "r8", "r9", "r10")                                \
    "mov $0, %%esi\n\t"                                                      \
    "add %%r12, %%r8\n\tadc %%r13, %%r9\n\tadc %%r14, %%r10\n\t"              \
    "adc %%" H3 ", %%r11\n\tadc $0, %%rsi\n\t"                               \
    /* + (2^256 - p) = + [1, 2^32 - 1, 0, 2^32]: carries out when >= p */    \
    "mov $0xffffffff, %%edx\n\tmov $1, %%ebx\n\tshl $32, %%rbx\n\t"         \
    "mov %%r8, %%r12\n\tmov %%r9, %%r13\n\tmov %%r10, %%r14\n\t"              \
    "mov %%r11, %%" H3 "\n\t"                                                 \
    "add $1, %%r12\n\tadc %%rdx, %%r13\n\tadc $0, %%r14\n\tadc %%rbx, %%" H3  \
    "\n\tadc $0, %%rsi\n\t"                                                  \
    "cmovnz %%r12, %%r8\n\tcmovnz %%r13, %%r9\n\tcmovnz %%r14, %%r10\n\t"     \
    "cmovnz %%" H3 ", %%r11\n\t"                                              \
    "mov %%r8, 0(%%rdi)\n\tmov %%r9, 8(%%rdi)\n\tmov %%r10, 16(%%rdi)\n\t"     \
    "mov %%r11, 24(%%rdi)\n\t"

inline __attribute__((always_inline)) void mont_mul_p_adx(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    const uint64_t* bp = b;
    __asm__ volatile(
        // b0 * a: r8..r12
        "mov 0(%%rcx), %%rdx\n\t"
        "mulx 0(%%rsi), %%r8, %%r9\n\t"
        "mulx 8(%%rsi), %%rax, %%r10\n\t"
        "add %%rax, %%r9\n\t"
        "mulx 16(%%rsi), %%rax, %%r11\n\t"
        "adc %%rax, %%r10\n\t"
        "mulx 24(%%rsi), %%rax, %%r12\n\t"
        "adc %%rax, %%r11\n\t"
        "adc $0, %%r12\n\t"
        // b1 * a into r9..r13
        "mov 8(%%rcx), %%rdx\n\t"
        "xor %%eax, %%eax\n\t"
        "mulx 0(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r9\n\tadox %%rbx, %%r10\n\t"
        "mulx 8(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r10\n\tadox %%rbx, %%r11\n\t"
        "mulx 16(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r11\n\tadox %%rbx, %%r12\n\t"
        "mulx 24(%%rsi), %%rax, %%r13\n\tadcx %%rax, %%r12\n\t"
        "mov $0, %%eax\n\tadox %%rax, %%r13\n\tadcx %%rax, %%r13\n\t"
        // b2 * a into r10..r14
        "mov 16(%%rcx), %%rdx\n\t"
        "xor %%eax, %%eax\n\t"
        "mulx 0(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r10\n\tadox %%rbx, %%r11\n\t"
        "mulx 8(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r11\n\tadox %%rbx, %%r12\n\t"
        "mulx 16(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r12\n\tadox %%rbx, %%r13\n\t"
        "mulx 24(%%rsi), %%rax, %%r14\n\tadcx %%rax, %%r13\n\t"
        "mov $0, %%eax\n\tadox %%rax, %%r14\n\tadcx %%rax, %%r14\n\t"
        // b3 * a into r11..r14, rcx: b is no longer needed
        "mov 24(%%rcx), %%rdx\n\t"
        "xor %%eax, %%eax\n\t"
        "mulx 0(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r11\n\tadox %%rbx, %%r12\n\t"
        "mulx 8(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r12\n\tadox %%rbx, %%r13\n\t"
        "mulx 16(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r13\n\tadox %%rbx, %%r14\n\t"
        "mulx 24(%%rsi), %%rax, %%rcx\n\tadcx %%rax, %%r14\n\t"
        "mov $0, %%eax\n\tadox %%rax, %%rcx\n\tadcx %%rax, %%rcx\n\t"
        SM2_REDUCE_TAIL("rcx")
        : "+S"(a), "+c"(bp)
        : "D"(r)
        : "rax", "rbx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "cc", "memory");
}

inline __attribute__((always_inline)) void mont_sqr_p_adx(uint64_t r[4], const uint64_t a[4])
{
    __asm__ volatile(
        // Off-diagonal products a_i*a_j (i < j) into r9..r14
        "mov 0(%%rsi), %%rdx\n\t"
        "mulx 8(%%rsi), %%r9, %%r10\n\t"
        "mulx 16(%%rsi), %%rax, %%r11\n\t"
        "add %%rax, %%r10\n\t"
        "mulx 24(%%rsi), %%rax, %%r12\n\t"
        "adc %%rax, %%r11\n\t"
        "adc $0, %%r12\n\t"
        "mov 8(%%rsi), %%rdx\n\t"
        "xor %%r13d, %%r13d\n\t"
        "mulx 16(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r11\n\tadox %%rbx, %%r12\n\t"
        "mulx 24(%%rsi), %%rax, %%rbx\n\tadcx %%rax, %%r12\n\tadox %%rbx, %%r13\n\t"
        "mov $0, %%r14d\n\tadcx %%r14, %%r13\n\t"
        "mov 16(%%rsi), %%rdx\n\t"
        "mulx 24(%%rsi), %%rax, %%r14\n\t"
        "add %%rax, %%r13\n\tadc $0, %%r14\n\t"
        // doubled, the top bit into r15
        "xor %%r15d, %%r15d\n\t"
        "add %%r9, %%r9\n\tadc %%r10, %%r10\n\tadc %%r11, %%r11\n\tadc %%r12, %%r12\n\t"
        "adc %%r13, %%r13\n\tadc %%r14, %%r14\n\tadc $0, %%r15\n\t"
        // plus the squares a_i^2 (mov and mulx leave the flags alone)
        "mov 0(%%rsi), %%rdx\n\tmulx %%rdx, %%r8, %%rax\n\t"
        "mov 8(%%rsi), %%rdx\n\tmulx %%rdx, %%rbx, %%rcx\n\t"
        "add %%rax, %%r9\n\tadc %%rbx, %%r10\n\tadc %%rcx, %%r11\n\t"
        "mov 16(%%rsi), %%rdx\n\tmulx %%rdx, %%rax, %%rbx\n\t"
        "adc %%rax, %%r12\n\tadc %%rbx, %%r13\n\t"
        "mov 24(%%rsi), %%rdx\n\tmulx %%rdx, %%rax, %%rbx\n\t"
        "adc %%rax, %%r14\n\tadc %%rbx, %%r15\n\t"
        SM2_REDUCE_TAIL("r15")
        : "+S"(a)
        : "D"(r)
        : "rax", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "cc", "memory");
}
#undef SM2_REDUCE_TAIL
#undef SM2_REDUCE_ROUND

// Set once before main from CPUID (BMI2 and ADX); tests may clear it to run
// the portable path on the same machine.
extern bool use_mulx_adx;
#endif
// clang-format on

// The portable product and square, out of line on x86-64, where the mulx
// path is the one inlined into the point code.
void mul_portable(U256& r, const U256& a, const U256& b);
void sqr_portable(U256& r, const U256& a);

// clang-format off
#if defined(__x86_64__)
// Sum and difference mod p in registers, the choice made by cmov: the
// compiler builds the masked selects of mod_add/mod_sub in vector registers
// and moves every limb there and back. Limbs 0 and 2 of p are all ones, an
// immediate -1.
inline __attribute__((always_inline)) void add_p_x86(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    uint64_t t0, t1, t2, t3, s0, s1, s2, s3, c;
    __asm__ volatile(
        "mov 0(%[a]), %[t0]\n\tmov 8(%[a]), %[t1]\n\tmov 16(%[a]), %[t2]\n\tmov 24(%[a]), %[t3]\n\t"
        "xor %k[c], %k[c]\n\t"
        "add 0(%[b]), %[t0]\n\tadc 8(%[b]), %[t1]\n\tadc 16(%[b]), %[t2]\n\tadc 24(%[b]), %[t3]\n\t"
        "adc $0, %[c]\n\t"
        "mov %[t0], %[s0]\n\tmov %[t1], %[s1]\n\tmov %[t2], %[s2]\n\tmov %[t3], %[s3]\n\t"
        "sub $-1, %[s0]\n\tsbb %[p1], %[s1]\n\tsbb $-1, %[s2]\n\tsbb %[p3], %[s3]\n\t"
        "sbb $0, %[c]\n\t"  // borrow beyond the carry: the sum was below p
        "cmovnc %[s0], %[t0]\n\tcmovnc %[s1], %[t1]\n\tcmovnc %[s2], %[t2]\n\tcmovnc %[s3], %[t3]\n\t"
        "mov %[t0], 0(%[r])\n\tmov %[t1], 8(%[r])\n\tmov %[t2], 16(%[r])\n\tmov %[t3], 24(%[r])"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [s0] "=&r"(s0), [s1] "=&r"(s1),
          [s2] "=&r"(s2), [s3] "=&r"(s3), [c] "=&r"(c)
        : [a] "r"(a), [b] "r"(b), [r] "r"(r), [p1] "m"(kModP.m[1]), [p3] "m"(kModP.m[3])
        : "cc", "memory");
}

inline __attribute__((always_inline)) void sub_p_x86(uint64_t r[4], const uint64_t a[4], const uint64_t b[4])
{
    uint64_t t0, t1, t2, t3, s0, s1, s2, s3, c;
    __asm__ volatile(
        "mov 0(%[a]), %[t0]\n\tmov 8(%[a]), %[t1]\n\tmov 16(%[a]), %[t2]\n\tmov 24(%[a]), %[t3]\n\t"
        "sub 0(%[b]), %[t0]\n\tsbb 8(%[b]), %[t1]\n\tsbb 16(%[b]), %[t2]\n\tsbb 24(%[b]), %[t3]\n\t"
        "sbb %[c], %[c]\n\t"  // all ones when it went negative
        "mov %[t0], %[s0]\n\tmov %[t1], %[s1]\n\tmov %[t2], %[s2]\n\tmov %[t3], %[s3]\n\t"
        "add $-1, %[s0]\n\tadc %[p1], %[s1]\n\tadc $-1, %[s2]\n\tadc %[p3], %[s3]\n\t"
        "test %[c], %[c]\n\t"
        "cmovnz %[s0], %[t0]\n\tcmovnz %[s1], %[t1]\n\tcmovnz %[s2], %[t2]\n\tcmovnz %[s3], %[t3]\n\t"
        "mov %[t0], 0(%[r])\n\tmov %[t1], 8(%[r])\n\tmov %[t2], 16(%[r])\n\tmov %[t3], 24(%[r])"
        : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [s0] "=&r"(s0), [s1] "=&r"(s1),
          [s2] "=&r"(s2), [s3] "=&r"(s3), [c] "=&r"(c)
        : [a] "r"(a), [b] "r"(b), [r] "r"(r), [p1] "m"(kModP.m[1]), [p3] "m"(kModP.m[3])
        : "cc", "memory");
}
#endif
// clang-format on

inline __attribute__((always_inline)) void add(U256& r, const U256& a, const U256& b) {
#if defined(__x86_64__)
    add_p_x86(r.v, a.v, b.v);
#else
    mod_add(r.v, a.v, b.v, kModP.m);
#endif
}
inline __attribute__((always_inline)) void sub(U256& r, const U256& a, const U256& b) {
#if defined(__x86_64__)
    sub_p_x86(r.v, a.v, b.v);
#else
    mod_sub(r.v, a.v, b.v, kModP.m);
#endif
}
inline __attribute__((always_inline)) void neg(U256& r, const U256& a) {
    const U256 zero = {{0, 0, 0, 0}};
    sub(r, zero, a);
}
inline __attribute__((always_inline)) void mul(U256& r, const U256& a, const U256& b) {
#if defined(__x86_64__)
    if (__builtin_expect(use_mulx_adx, 1)) {
        mont_mul_p_adx(r.v, a.v, b.v);
        return;
    }
    mul_portable(r, a, b);
#else
    uint64_t t[8];
    mul_wide(t, a.v, b.v);
    mont_reduce_p(r.v, t);
#endif
}
inline __attribute__((always_inline)) void sqr(U256& r, const U256& a) {
#if defined(__x86_64__)
    if (__builtin_expect(use_mulx_adx, 1)) {
        mont_sqr_p_adx(r.v, a.v);
        return;
    }
    sqr_portable(r, a);
#else
    mont_sqr_p(r.v, a.v);
#endif
}

}  // namespace fast
}  // namespace ec
}  // namespace sm
