#pragma once
// Arithmetic of the SM2 curve on four 64-bit limbs: the field mod p, the
// scalars mod n, and points in Jacobian coordinates. Used by the SM2
// algorithm in place of the crypto library's generic prime-field code; not
// part of the library's interface.
//
// Numbers are little-endian limbs. Field elements live in Montgomery form
// (a*2^256 mod p) between fp_from_bytes and fp_to_bytes; scalars are plain
// unless a function says otherwise. Everything marked "constant time" runs
// the same instructions and touches the same memory for every value of its
// secret inputs; the "vartime" functions are for public values only.
#include <stddef.h>
#include <stdint.h>

namespace sm {
namespace ec {

struct U256 {
    uint64_t v[4];
};

// Point (X/Z^2, Y/Z^3); Z = 0 is the point at infinity.
struct Jac {
    U256 X, Y, Z;
};
// Affine point (x, y), coordinates in Montgomery form.
struct Aff {
    U256 x, y;
};

extern const U256 kP;  // 2^256 - 2^224 - 2^96 + 2^64 - 1
extern const U256 kN;  // order of the base point

// 32 bytes big-endian from and to limbs.
void u256_from_bytes(U256& r, const unsigned char in[32]);
void u256_to_bytes(unsigned char out[32], const U256& a);
// a < b, for public values.
bool u256_less(const U256& a, const U256& b);
// All-ones when a is zero, else 0. Constant time.
uint64_t u256_zero_mask(const U256& a);

// Field mod p, Montgomery form, constant time. Inputs below p.
void fp_add(U256& r, const U256& a, const U256& b);
void fp_sub(U256& r, const U256& a, const U256& b);
void fp_neg(U256& r, const U256& a);
void fp_mul(U256& r, const U256& a, const U256& b);
void fp_sqr(U256& r, const U256& a);
// Field products by mulx/adcx/adox where the processor has them (the
// default there), or by the portable code. Returns the path now in use;
// for tests that run both on one machine.
bool fp_use_mulx_adx(bool on);
// a^(p-2): the inverse, 0 for 0.
void fp_inv(U256& r, const U256& a);
// Bytes to Montgomery form; false (and r unset) when the value is not below p.
bool fp_from_bytes(U256& r, const unsigned char in[32]);
void fp_to_bytes(unsigned char out[32], const U256& a);

// Scalars mod n, constant time. fn_reduce takes any 256-bit value.
void fn_reduce(U256& r, const U256& a);
void fn_add(U256& r, const U256& a, const U256& b);
void fn_sub(U256& r, const U256& a, const U256& b);
// Montgomery product a*b/2^256 mod n; with one factor in Montgomery form
// the result is the plain product.
void fn_mont_mul(U256& r, const U256& a, const U256& b);
void fn_to_mont(U256& r, const U256& a);
// Inverse of a plain scalar, returned in Montgomery form; 0 for 0.
void fn_inv_mont(U256& r, const U256& a);

// Points. The base point G in Montgomery form.
const Aff& base_point();
// y^2 = x^3 - 3x + b for Montgomery-form coordinates.
bool on_curve(const Aff& p);
// 0x04-less x || y, each 32 bytes: range checked, on the curve.
bool point_from_bytes(Aff& r, const unsigned char xy[64]);
// x || y of a finite point (one inversion); false at infinity.
bool point_to_bytes(unsigned char xy[64], const Jac& p);
bool to_affine(Aff& r, const Jac& p);
// Both points at once with a single inversion; false when either is
// infinite.
bool points_to_bytes(unsigned char xy1[64], const Jac& p1, unsigned char xy2[64], const Jac& p2);
// True when p is finite and its affine x, reduced mod n, equals c (c < n).
// Compares in Jacobian coordinates, without an inversion. Variable time.
bool x_mod_n_equals(const Jac& p, const U256& c);

void point_double(Jac& r, const Jac& a);
// a + b for any two points, including equal, opposite and infinite ones.
// Variable time.
void point_add_vartime(Jac& r, const Jac& a, const Jac& b);

// k*G, constant time in k (any 256-bit k; reduced mod n first). Uses the
// fixed-base table, built once on first use.
void mul_base(Jac& r, const U256& k);
// k*Q for a point Q of order n, constant time in k (reduced mod n first).
void mul_point(Jac& r, const Aff& q, const U256& k);
// s*G + t*Q, interleaved wNAF. Variable time: public s, t and Q only.
void mul_add_vartime(Jac& r, const U256& s, const Aff& q, const U256& t);

}  // namespace ec
}  // namespace sm
