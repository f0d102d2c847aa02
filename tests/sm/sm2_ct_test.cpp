// Constant-time check of the SM2 code paths that handle secrets (the
// ctgrind method): the secret scalar is marked undefined for valgrind's
// memcheck, which then reports every branch or memory index that depends on
// it. Run under valgrind by ctest; outside valgrind it only runs the code.
// Results derived from a secret are marked defined again where the
// algorithm publishes them (a point's coordinates, a signature).
#include <openssl/rand.h>
#include <stdio.h>
#include <valgrind/memcheck.h>

#include "sm/sm2_ec.h"

using namespace sm::ec;

#if defined(__x86_64__)
namespace sm {
namespace ec {
namespace fast {
extern bool use_mulx_adx;
}
}  // namespace ec
}  // namespace sm
#endif

namespace {

template <class T>
void secret(T& v) {
    VALGRIND_MAKE_MEM_UNDEFINED(&v, sizeof v);
}
template <class T>
void publish(T& v) {
    VALGRIND_MAKE_MEM_DEFINED(&v, sizeof v);
}

U256 random_scalar() {
    unsigned char buf[32];
    RAND_bytes(buf, sizeof buf);
    buf[0] &= 0x7f;  // below n
    U256 k;
    u256_from_bytes(k, buf);
    return k;
}

}  // namespace

int main() {
    // Tables and constants are built before any secret is around.
    Jac warm;
    mul_base(warm, U256{{1, 0, 0, 0}});
    const Aff q = base_point();

    // Both field paths: the portable one, then mulx/adcx/adox. Valgrind's
    // CPUID hides ADX, so the second is switched on by hand; valgrind runs
    // those instructions whatever the processor has.
    int paths = 1;
#if defined(__x86_64__)
    const bool native = fp_use_mulx_adx(false);
    paths = RUNNING_ON_VALGRIND || native ? 2 : 1;
#endif
    for (int round = 0; round < 3 * paths; ++round) {
#if defined(__x86_64__)
        if (round == 3) sm::ec::fast::use_mulx_adx = true;
#endif
        // Signing and key generation: k*G, then s = (1 + d)^-1 * (k - r*d).
        U256 k = random_scalar(), d = random_scalar(), r = random_scalar();
        secret(k);
        secret(d);
        Jac kg;
        mul_base(kg, k);
        U256 one_d, inv, d_mont, t, s;
        fn_add(one_d, d, U256{{1, 0, 0, 0}});
        fn_inv_mont(inv, one_d);
        fn_to_mont(d_mont, d);
        fn_mont_mul(t, r, d_mont);
        fn_sub(t, k, t);
        fn_mont_mul(s, inv, t);
        publish(kg);
        publish(s);
        unsigned char xy[64];
        if (!point_to_bytes(xy, kg)) return 1;

        // Encryption and decryption: k*P and d*C1 for a public point.
        Jac dq;
        mul_point(dq, q, d);
        U256 dr;
        fn_reduce(dr, d);
        publish(dq);
        publish(dr);
        if (!point_to_bytes(xy, dq)) return 1;
    }
    printf("ok\n");
    return 0;
}
