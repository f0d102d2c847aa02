// Differential target: our SM2 field, scalar and point arithmetic against
// OpenSSL's BIGNUM and EC_POINT on the library's SM2 curve. The first byte
// picks the operation and the field code, the next 64 bytes are two 256-bit operands (missing
// bytes read as zero). Any difference aborts. Seeds: fuzz/corpus/sm2_arith.
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sm/sm2_ec.h"

namespace {

using namespace sm::ec;

struct Oracle {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* p = BN_new();
    const BIGNUM* n = EC_GROUP_get0_order(g);
    Oracle() { EC_GROUP_get_curve(g, p, nullptr, nullptr, ctx); }
};
Oracle& oracle() {
    static Oracle* o = new Oracle();
    return *o;
}

void check(bool same, const char* what) {
    if (!same) {
        fprintf(stderr, "mismatch: %s\n", what);
        abort();
    }
}

// BN -> 32 bytes -> limbs.
U256 limbs(const BIGNUM* b) {
    unsigned char buf[32];
    BN_bn2binpad(b, buf, 32);
    U256 r;
    u256_from_bytes(r, buf);
    return r;
}

void same_field(const U256& ours_mont, const BIGNUM* theirs, const char* what) {
    unsigned char a[32], b[32];
    fp_to_bytes(a, ours_mont);
    BN_bn2binpad(theirs, b, 32);
    check(memcmp(a, b, 32) == 0, what);
}

void same_plain(const U256& ours, const BIGNUM* theirs, const char* what) {
    unsigned char a[32], b[32];
    u256_to_bytes(a, ours);
    BN_bn2binpad(theirs, b, 32);
    check(memcmp(a, b, 32) == 0, what);
}

void same_point(const Jac& ours, const EC_POINT* theirs, const char* what) {
    Oracle& o = oracle();
    unsigned char xy[64], oct[65];
    const bool finite = point_to_bytes(xy, ours);
    check(finite == !EC_POINT_is_at_infinity(o.g, theirs), what);
    if (finite) {
        EC_POINT_point2oct(o.g, theirs, POINT_CONVERSION_UNCOMPRESSED, oct, 65, o.ctx);
        check(memcmp(xy, oct + 1, 64) == 0, what);
    }
}

// h*G as our affine point (h reduced and nonzero) and OpenSSL's.
bool make_point(const BIGNUM* h, Aff* ours, EC_POINT* theirs) {
    Oracle& o = oracle();
    if (BN_is_zero(h) || !EC_POINT_mul(o.g, theirs, h, nullptr, nullptr, o.ctx)) return false;
    unsigned char oct[65];
    if (EC_POINT_point2oct(o.g, theirs, POINT_CONVERSION_UNCOMPRESSED, oct, 65, o.ctx) != 65)
        return false;
    check(point_from_bytes(*ours, oct + 1), "point decode");
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Oracle& o = oracle();
    unsigned char in[64] = {0};
    memcpy(in, data + 1, size - 1 < 64 ? size - 1 : 64);
    BIGNUM* a = BN_bin2bn(in, 32, nullptr);
    BIGNUM* b = BN_bin2bn(in + 32, 32, nullptr);
    BIGNUM* want = BN_new();
    const U256 ra = limbs(a), rb = limbs(b);

    // The top bit of the first byte runs the portable field code in place
    // of mulx/adcx/adox (where the processor has them).
    fp_use_mulx_adx((data[0] & 0x80) == 0);
    switch (data[0] % 5) {
        case 0: {  // field mod p, operands reduced first
            BN_nnmod(a, a, o.p, o.ctx);
            BN_nnmod(b, b, o.p, o.ctx);
            unsigned char ab[32], bb[32];
            BN_bn2binpad(a, ab, 32);
            BN_bn2binpad(b, bb, 32);
            U256 fa, fb, r;
            check(fp_from_bytes(fa, ab) && fp_from_bytes(fb, bb), "field decode");
            fp_add(r, fa, fb);
            BN_mod_add(want, a, b, o.p, o.ctx);
            same_field(r, want, "fp_add");
            fp_sub(r, fa, fb);
            BN_mod_sub(want, a, b, o.p, o.ctx);
            same_field(r, want, "fp_sub");
            fp_mul(r, fa, fb);
            BN_mod_mul(want, a, b, o.p, o.ctx);
            same_field(r, want, "fp_mul");
            fp_sqr(r, fa);
            BN_mod_sqr(want, a, o.p, o.ctx);
            same_field(r, want, "fp_sqr");
            if (!BN_is_zero(a)) {
                fp_inv(r, fa);
                BN_mod_inverse(want, a, o.p, o.ctx);
                same_field(r, want, "fp_inv");
            }
            break;
        }
        case 1: {  // scalars mod n: fn_reduce takes any 256-bit value
            U256 sa, sb, r, m;
            fn_reduce(sa, ra);
            fn_reduce(sb, rb);
            BN_nnmod(a, a, o.n, o.ctx);
            BN_nnmod(b, b, o.n, o.ctx);
            same_plain(sa, a, "fn_reduce");
            fn_add(r, sa, sb);
            BN_mod_add(want, a, b, o.n, o.ctx);
            same_plain(r, want, "fn_add");
            fn_sub(r, sa, sb);
            BN_mod_sub(want, a, b, o.n, o.ctx);
            same_plain(r, want, "fn_sub");
            fn_to_mont(m, sa);
            fn_mont_mul(r, m, sb);
            BN_mod_mul(want, a, b, o.n, o.ctx);
            same_plain(r, want, "fn_mul");
            if (!BN_is_zero(a)) {
                fn_inv_mont(m, sa);
                fn_mont_mul(r, m, U256{{1, 0, 0, 0}});
                BN_mod_inverse(want, a, o.n, o.ctx);
                same_plain(r, want, "fn_inv");
            }
            break;
        }
        case 2: {  // k*G for any 256-bit k
            Jac r;
            mul_base(r, ra);
            EC_POINT* t = EC_POINT_new(o.g);
            EC_POINT_mul(o.g, t, a, nullptr, nullptr, o.ctx);
            same_point(r, t, "mul_base");
            EC_POINT_free(t);
            break;
        }
        case 3: {  // k*Q with Q = h*G, h from the second operand
            BN_nnmod(b, b, o.n, o.ctx);
            EC_POINT *q = EC_POINT_new(o.g), *t = EC_POINT_new(o.g);
            Aff qa;
            if (make_point(b, &qa, q)) {
                Jac r;
                mul_point(r, qa, ra);
                EC_POINT_mul(o.g, t, nullptr, q, a, o.ctx);
                same_point(r, t, "mul_point");
            }
            EC_POINT_free(q);
            EC_POINT_free(t);
            break;
        }
        case 4: {  // s*G + t*Q for s, t below n, Q from the top byte of input
            BN_nnmod(a, a, o.n, o.ctx);
            BN_nnmod(b, b, o.n, o.ctx);
            BIGNUM* h = BN_new();
            BN_set_word(h, size > 65 ? data[65] : 1);
            if (size > 66 && (data[66] & 1)) {
                // Q chosen so that s*G + t*Q meets the doubling or infinity
                // cases: h = -s/t or s/t mod n.
                if (BN_mod_inverse(h, b, o.n, o.ctx) != nullptr) BN_mod_mul(h, h, a, o.n, o.ctx);
                if (data[66] & 2) BN_mod_sub(h, o.n, h, o.n, o.ctx);
            }
            EC_POINT *q = EC_POINT_new(o.g), *t = EC_POINT_new(o.g);
            Aff qa;
            if (make_point(h, &qa, q)) {
                Jac r;
                mul_add_vartime(r, limbs(a), qa, limbs(b));
                EC_POINT_mul(o.g, t, a, q, b, o.ctx);
                same_point(r, t, "mul_add");
            }
            EC_POINT_free(q);
            EC_POINT_free(t);
            BN_free(h);
            break;
        }
    }
    BN_free(a);
    BN_free(b);
    BN_free(want);
    return 0;
}
