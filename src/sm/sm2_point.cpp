// Points of the SM2 curve in Jacobian coordinates (a = -3), the fixed-base
// table for k*G, constant-time multiplication by a secret scalar, and the
// interleaved wNAF sum s*G + t*Q for verification.
#include <string.h>

#include "sm/sm2.h"
#include "sm/sm2_ec.h"
#include "sm/sm2_fp.h"

namespace sm {
namespace ec {
namespace {

// All-ones when a == b, else 0, without a branch.
inline uint64_t eq_mask(uint64_t a, uint64_t b) {
    const uint64_t x = a ^ b;
    return ((x | (0 - x)) >> 63) - 1;
}

inline void cmov(U256& r, const U256& a, uint64_t mask) {
    for (int i = 0; i < 4; ++i) r.v[i] = (r.v[i] & ~mask) | (a.v[i] & mask);
}

inline void cmov(Jac& r, const Jac& a, uint64_t mask) {
    cmov(r.X, a.X, mask);
    cmov(r.Y, a.Y, mask);
    cmov(r.Z, a.Z, mask);
}

inline bool fp_is_zero(const U256& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }
inline bool fp_equal(const U256& a, const U256& b) {
    return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}

struct CurveConstants {
    U256 one;  // 1 in Montgomery form
    U256 b;
    Aff g;
    CurveConstants() {
        unsigned char one_bytes[32] = {0};
        one_bytes[31] = 1;
        fp_from_bytes(one, one_bytes);
        fp_from_bytes(b, EC_SM2_b);
        fp_from_bytes(g.x, EC_SM2_Gx);
        fp_from_bytes(g.y, EC_SM2_Gy);
    }
};

const CurveConstants& curve() {
    static const CurveConstants c;
    return c;
}

inline void set_infinity(Jac& r) { memset(&r, 0, sizeof r); }
inline Jac from_affine(const Aff& a) {
    Jac r;
    r.X = a.x;
    r.Y = a.y;
    r.Z = curve().one;
    return r;
}

// a + b with b affine (madd-2007-bl). Wrong when a is infinite or a = +-b;
// callers rule those out or select around them. *h and *rr receive the
// values whose zeroness tells a = b (both zero) and a = -b (h zero).
void madd(Jac& r, const Jac& a, const Aff& b, U256* h_out = nullptr, U256* rr_out = nullptr) {
    U256 z1z1, u2, s2, h, hh, i, j, rr, v, t;
    fast::sqr(z1z1, a.Z);
    fast::mul(u2, b.x, z1z1);
    fast::mul(s2, b.y, a.Z);
    fast::mul(s2, s2, z1z1);
    fast::sub(h, u2, a.X);
    fast::sqr(hh, h);
    fast::add(i, hh, hh);
    fast::add(i, i, i);
    fast::mul(j, h, i);
    fast::sub(rr, s2, a.Y);
    fast::add(rr, rr, rr);
    fast::mul(v, a.X, i);
    Jac out;
    fast::sqr(out.X, rr);
    fast::sub(out.X, out.X, j);
    fast::sub(out.X, out.X, v);
    fast::sub(out.X, out.X, v);
    fast::sub(t, v, out.X);
    fast::mul(t, rr, t);
    fast::mul(out.Y, a.Y, j);
    fast::add(out.Y, out.Y, out.Y);
    fast::sub(out.Y, t, out.Y);
    fast::add(out.Z, a.Z, h);
    fast::sqr(out.Z, out.Z);
    fast::sub(out.Z, out.Z, z1z1);
    fast::sub(out.Z, out.Z, hh);
    if (h_out) *h_out = h, *rr_out = rr;
    r = out;
}

// a + b (add-2007-bl), with the same exceptions as madd.
void add(Jac& r, const Jac& a, const Jac& b, U256* h_out = nullptr, U256* rr_out = nullptr) {
    U256 z1z1, z2z2, u1, u2, s1, s2, h, i, j, rr, v, t;
    fast::sqr(z1z1, a.Z);
    fast::sqr(z2z2, b.Z);
    fast::mul(u1, a.X, z2z2);
    fast::mul(u2, b.X, z1z1);
    fast::mul(s1, a.Y, b.Z);
    fast::mul(s1, s1, z2z2);
    fast::mul(s2, b.Y, a.Z);
    fast::mul(s2, s2, z1z1);
    fast::sub(h, u2, u1);
    fast::add(i, h, h);
    fast::sqr(i, i);
    fast::mul(j, h, i);
    fast::sub(rr, s2, s1);
    fast::add(rr, rr, rr);
    fast::mul(v, u1, i);
    Jac out;
    fast::sqr(out.X, rr);
    fast::sub(out.X, out.X, j);
    fast::sub(out.X, out.X, v);
    fast::sub(out.X, out.X, v);
    fast::sub(t, v, out.X);
    fast::mul(t, rr, t);
    fast::mul(out.Y, s1, j);
    fast::add(out.Y, out.Y, out.Y);
    fast::sub(out.Y, t, out.Y);
    fast::add(out.Z, a.Z, b.Z);
    fast::sqr(out.Z, out.Z);
    fast::sub(out.Z, out.Z, z1z1);
    fast::sub(out.Z, out.Z, z2z2);
    fast::mul(out.Z, out.Z, h);
    if (h_out) *h_out = h, *rr_out = rr;
    r = out;
}

void madd_vartime(Jac& r, const Jac& a, const Aff& b) {
    if (fp_is_zero(a.Z)) {
        r = from_affine(b);
        return;
    }
    U256 h, rr;
    Jac sum;
    madd(sum, a, b, &h, &rr);
    if (fp_is_zero(h)) {
        if (fp_is_zero(rr)) point_double(r, a);
        else set_infinity(r);
        return;
    }
    r = sum;
}

// Converts n points to affine with one inversion (Montgomery's trick).
// None of them may be infinite.
void batch_to_affine(Aff* out, const Jac* in, size_t n) {
    U256 prefix[64];
    prefix[0] = in[0].Z;
    for (size_t i = 1; i < n; ++i) fast::mul(prefix[i], prefix[i - 1], in[i].Z);
    U256 inv;
    fp_inv(inv, prefix[n - 1]);
    for (size_t i = n; i-- > 0;) {
        U256 zinv, zinv2;
        if (i > 0) {
            fast::mul(zinv, inv, prefix[i - 1]);
            fast::mul(inv, inv, in[i].Z);
        } else {
            zinv = inv;
        }
        fast::sqr(zinv2, zinv);
        fast::mul(out[i].x, in[i].X, zinv2);
        fast::mul(zinv2, zinv2, zinv);
        fast::mul(out[i].y, in[i].Y, zinv2);
    }
}

// Base-point tables, built once. comb[i][j-1] = j * 16^i * G for the
// 64 four-bit digits of k; odd[i] = (2i + 1) * G for the wNAF of s.
constexpr int kOddG = 64;  // window 8: odd multiples up to 127
struct BaseTables {
    Aff comb[64][15];
    Aff odd[kOddG];
    BaseTables() {
        Jac row[15];
        Jac base = from_affine(curve().g);
        for (int i = 0; i < 64; ++i) {
            row[0] = base;
            for (int j = 1; j < 15; ++j) point_add_vartime(row[j], row[j - 1], base);
            batch_to_affine(comb[i], row, 15);
            for (int d = 0; d < 4; ++d) point_double(base, base);
        }
        Jac odd_j[kOddG], g2;
        odd_j[0] = from_affine(curve().g);
        point_double(g2, odd_j[0]);
        for (int i = 1; i < kOddG; ++i) point_add_vartime(odd_j[i], odd_j[i - 1], g2);
        batch_to_affine(odd, odd_j, kOddG);
    }
};

const BaseTables& base_tables() {
    static const BaseTables* const tables = new BaseTables();
    return *tables;
}

// Width-w NAF of k: digits odd or zero, |d| < 2^(w-1), at most 257 of
// them. Returns the number of digits.
int wnaf(int8_t out[258], const U256& k, int w) {
    uint64_t v[5] = {k.v[0], k.v[1], k.v[2], k.v[3], 0};
    const int64_t full = int64_t(1) << w, half = full >> 1;
    int len = 0;
    while ((v[0] | v[1] | v[2] | v[3] | v[4]) != 0) {
        int64_t d = 0;
        if (v[0] & 1) {
            d = int64_t(v[0] & uint64_t(full - 1));
            if (d >= half) d -= full;
            // v -= d, with d small and of either sign.
            if (d > 0) {
                uint64_t borrow = uint64_t(d);
                for (int i = 0; i < 5 && borrow; ++i) {
                    const uint64_t before = v[i];
                    v[i] -= borrow;
                    borrow = before < borrow ? 1 : 0;
                }
            } else {
                uint64_t carry = uint64_t(-d);
                for (int i = 0; i < 5 && carry; ++i) {
                    v[i] += carry;
                    carry = v[i] < carry ? 1 : 0;
                }
            }
        }
        out[len++] = int8_t(d);
        for (int i = 0; i < 4; ++i) v[i] = (v[i] >> 1) | (v[i + 1] << 63);
        v[4] >>= 1;
    }
    return len;
}

}  // namespace

const Aff& base_point() { return curve().g; }

bool on_curve(const Aff& p) {
    U256 lhs, rhs, three_x;
    fast::sqr(lhs, p.y);
    fast::sqr(rhs, p.x);
    fast::mul(rhs, rhs, p.x);
    fast::add(three_x, p.x, p.x);
    fast::add(three_x, three_x, p.x);
    fast::sub(rhs, rhs, three_x);
    fast::add(rhs, rhs, curve().b);
    return fp_equal(lhs, rhs);
}

bool point_from_bytes(Aff& r, const unsigned char xy[64]) {
    Aff p;
    if (!fp_from_bytes(p.x, xy) || !fp_from_bytes(p.y, xy + 32) || !on_curve(p)) return false;
    r = p;
    return true;
}

bool to_affine(Aff& r, const Jac& p) {
    if (fp_is_zero(p.Z)) return false;
    U256 zinv, zinv2;
    fp_inv(zinv, p.Z);
    fast::sqr(zinv2, zinv);
    fast::mul(r.x, p.X, zinv2);
    fast::mul(zinv2, zinv2, zinv);
    fast::mul(r.y, p.Y, zinv2);
    return true;
}

bool point_to_bytes(unsigned char xy[64], const Jac& p) {
    Aff a;
    if (!to_affine(a, p)) return false;
    fp_to_bytes(xy, a.x);
    fp_to_bytes(xy + 32, a.y);
    return true;
}

bool points_to_bytes(unsigned char xy1[64], const Jac& p1, unsigned char xy2[64], const Jac& p2) {
    U256 inv, zinv, zinv2;
    fast::mul(inv, p1.Z, p2.Z);
    if (fp_is_zero(inv)) return false;
    fp_inv(inv, inv);
    const Jac* pts[2] = {&p1, &p2};
    unsigned char* outs[2] = {xy1, xy2};
    for (int i = 0; i < 2; ++i) {
        fast::mul(zinv, inv, pts[1 - i]->Z);
        fast::sqr(zinv2, zinv);
        Aff a;
        fast::mul(a.x, pts[i]->X, zinv2);
        fast::mul(zinv2, zinv2, zinv);
        fast::mul(a.y, pts[i]->Y, zinv2);
        fp_to_bytes(outs[i], a.x);
        fp_to_bytes(outs[i] + 32, a.y);
    }
    return true;
}

bool x_mod_n_equals(const Jac& p, const U256& c) {
    if (fp_is_zero(p.Z)) return false;
    U256 z2;
    fast::sqr(z2, p.Z);
    // x = c, or x = c + n where that is still below p.
    U256 cand = c;
    for (int round = 0; round < 2; ++round) {
        unsigned char buf[32];
        u256_to_bytes(buf, cand);
        U256 cm, rhs;
        if (!fp_from_bytes(cm, buf)) return false;
        fast::mul(rhs, cm, z2);
        if (fp_equal(rhs, p.X)) return true;
        uint64_t carry = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned __int128 x = (unsigned __int128)cand.v[i] + kN.v[i] + carry;
            cand.v[i] = uint64_t(x);
            carry = uint64_t(x >> 64);
        }
        if (carry) return false;
    }
    return false;
}

// dbl-2001-b for a = -3. Infinity (Z = 0) stays infinity.
void point_double(Jac& r, const Jac& a) {
    U256 delta, gamma, beta, alpha, t1, t2;
    fast::sqr(delta, a.Z);
    fast::sqr(gamma, a.Y);
    fast::mul(beta, a.X, gamma);
    fast::sub(t1, a.X, delta);
    fast::add(t2, a.X, delta);
    fast::mul(t1, t1, t2);
    fast::add(alpha, t1, t1);
    fast::add(alpha, alpha, t1);
    Jac out;
    fast::add(t1, a.Y, a.Z);
    fast::sqr(t1, t1);
    fast::sub(t1, t1, gamma);
    fast::sub(out.Z, t1, delta);
    fast::add(beta, beta, beta);
    fast::add(beta, beta, beta);  // 4 beta
    fast::sqr(out.X, alpha);
    fast::add(t2, beta, beta);
    fast::sub(out.X, out.X, t2);
    fast::sub(t1, beta, out.X);
    fast::mul(t1, alpha, t1);
    fast::sqr(t2, gamma);
    fast::add(t2, t2, t2);
    fast::add(t2, t2, t2);
    fast::add(t2, t2, t2);  // 8 gamma^2
    fast::sub(out.Y, t1, t2);
    r = out;
}

void point_add_vartime(Jac& r, const Jac& a, const Jac& b) {
    if (fp_is_zero(a.Z)) {
        r = b;
        return;
    }
    if (fp_is_zero(b.Z)) {
        r = a;
        return;
    }
    U256 h, rr;
    Jac sum;
    add(sum, a, b, &h, &rr);
    if (fp_is_zero(h)) {
        if (fp_is_zero(rr)) point_double(r, a);
        else set_infinity(r);
        return;
    }
    r = sum;
}

// Sum of the table entries picked by the 64 nibbles of k. With k below n
// the running sum is always below 16^i * G when 16^i * d * G is added, so
// the mixed addition never meets an equal or opposite point; an infinite
// running sum (all nibbles so far zero) and a zero nibble are handled by
// selecting, never by branching.
void mul_base(Jac& r, const U256& k) {
    U256 s;
    fn_reduce(s, k);
    const BaseTables& t = base_tables();
    const U256& one = curve().one;
    Jac acc;
    set_infinity(acc);
    uint64_t inf = ~uint64_t(0);
    for (int i = 0; i < 64; ++i) {
        const uint64_t d = (s.v[i >> 4] >> (4 * (i & 15))) & 15;
        Aff p;
        memset(&p, 0, sizeof p);
        for (uint64_t j = 1; j < 16; ++j) {
            const uint64_t m = eq_mask(j, d);
            cmov(p.x, t.comb[i][j - 1].x, m);
            cmov(p.y, t.comb[i][j - 1].y, m);
        }
        Jac sum;
        madd(sum, acc, p);
        const Jac pj = {p.x, p.y, one};
        cmov(sum, pj, inf);
        const uint64_t zero = eq_mask(d, 0);
        cmov(sum, acc, zero);
        acc = sum;
        inf &= zero;
    }
    r = acc;
}

// Signed five-bit windows from the top: k = sum of d_i * 32^i with 52
// digits d_i in [-16, 16], each taken from six bits of k (the window and
// the top bit of the one below) without a branch. Table entries are picked
// by masking and negated by masking.
//
// Before the last digit the running sum a*Q has 32 <= a < n - 16 once it
// is finite, so it never equals d*Q or -d*Q and the plain addition formula
// holds. At the last digit it can: k = n - 6 ends in the digit -3 and the
// sum before it is (n - 3)*Q = -3*Q. That one addition also computes the
// double and selects it when the formula meets equal points. The infinite
// start and zero digits are handled by selecting.
void mul_point(Jac& r, const Aff& q, const U256& k) {
    U256 s;
    fn_reduce(s, k);
    // table[j] = (j + 1) * Q: even multiples by doubling, odd ones by a
    // mixed addition of Q. Q is public; none of these meets infinity.
    Jac table[16];
    table[0] = from_affine(q);
    for (int j = 1; j < 16; ++j) {
        if (j & 1) point_double(table[j], table[j >> 1]);
        else madd_vartime(table[j], table[j - 1], q);
    }
    Jac acc;
    set_infinity(acc);
    uint64_t inf = ~uint64_t(0);
    for (int i = 51; i >= 0; --i) {
        if (i != 51)
            for (int n = 0; n < 5; ++n) point_double(acc, acc);
        // Bits 5i - 1 .. 5i + 4 of k (bit -1 is 0); positions are public.
        uint64_t v;
        if (i == 0) {
            v = (s.v[0] << 1) & 63;
        } else {
            const int pos = 5 * i - 1, limb = pos / 64, off = pos % 64;
            v = s.v[limb] >> off;
            if (off > 58 && limb < 3) v |= s.v[limb + 1] << (64 - off);
            v &= 63;
        }
        // d = b(5i-1) + bits 5i..5i+3 - 16 * b(5i+4), as sign and magnitude.
        const uint64_t sum = (v >> 1) + (v & 1), neg = 0 - (v >> 5);
        const uint64_t mag = ((32 - sum) & neg) | (sum & ~neg);
        Jac p;
        set_infinity(p);
        for (uint64_t j = 1; j <= 16; ++j) cmov(p, table[j - 1], eq_mask(j, mag));
        U256 negy;
        fast::neg(negy, p.Y);
        cmov(p.Y, negy, neg);
        Jac total;
        U256 h, rr;
        add(total, acc, p, &h, &rr);
        if (i == 0) {
            Jac twice;
            point_double(twice, acc);
            cmov(total, twice, u256_zero_mask(h) & u256_zero_mask(rr));
        }
        cmov(total, p, inf);
        const uint64_t zero = eq_mask(mag, 0);
        cmov(total, acc, zero);
        acc = total;
        inf &= zero;
    }
    r = acc;
}

void mul_add_vartime(Jac& r, const U256& s, const Aff& q, const U256& t) {
    int8_t ws[258], wt[258];
    const int ls = wnaf(ws, s, 8), lt = wnaf(wt, t, 5);
    const BaseTables& bt = base_tables();
    // Odd multiples Q, 3Q, ..., 15Q.
    Jac qt[8], q2;
    qt[0] = from_affine(q);
    point_double(q2, qt[0]);
    for (int i = 1; i < 8; ++i) point_add_vartime(qt[i], qt[i - 1], q2);

    Jac acc;
    set_infinity(acc);
    for (int i = (ls > lt ? ls : lt) - 1; i >= 0; --i) {
        if (!fp_is_zero(acc.Z)) point_double(acc, acc);
        const int ds = i < ls ? ws[i] : 0, dt = i < lt ? wt[i] : 0;
        if (ds != 0) {
            Aff p = bt.odd[(ds < 0 ? -ds : ds) >> 1];
            if (ds < 0) fast::neg(p.y, p.y);
            madd_vartime(acc, acc, p);
        }
        if (dt != 0) {
            Jac p = qt[(dt < 0 ? -dt : dt) >> 1];
            if (dt < 0) fast::neg(p.Y, p.Y);
            point_add_vartime(acc, acc, p);
        }
    }
    r = acc;
}

}  // namespace ec
}  // namespace sm
