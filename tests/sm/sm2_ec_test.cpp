// Our SM2 field, scalar and point arithmetic against OpenSSL's BIGNUM and
// EC_POINT on the library's own SM2 curve: edge values first, then random
// ones.
#include "sm/sm2_ec.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "openssl_oracle.h"
#include "sm/sm2.h"

namespace {

using namespace sm::ec;
using oracle::Bn;
using oracle::Bytes;

Bytes bytes32(const BIGNUM* b) {
    unsigned char buf[32];
    EXPECT_EQ(32, BN_bn2binpad(b, buf, 32));
    return Bytes(reinterpret_cast<char*>(buf), 32);
}
Bn bn(const Bytes& b) {
    return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), int(b.size()), nullptr));
}
Bytes to_bytes(const U256& a) {
    unsigned char buf[32];
    u256_to_bytes(buf, a);
    return Bytes(reinterpret_cast<char*>(buf), 32);
}
U256 from(const Bytes& b) {
    U256 r;
    u256_from_bytes(r, reinterpret_cast<const unsigned char*>(b.data()));
    return r;
}
Bytes fp_out(const U256& a) {
    unsigned char buf[32];
    fp_to_bytes(buf, a);
    return Bytes(reinterpret_cast<char*>(buf), 32);
}
U256 fp_in(const Bytes& b) {
    U256 r;
    EXPECT_TRUE(fp_from_bytes(r, reinterpret_cast<const unsigned char*>(b.data())));
    return r;
}
Bytes random32() {
    unsigned char buf[32];
    RAND_bytes(buf, 32);
    return Bytes(reinterpret_cast<char*>(buf), 32);
}

const Bytes kPBytes(reinterpret_cast<const char*>(EC_SM2_p), 32);
const Bytes kNBytes(reinterpret_cast<const char*>(EC_SM2_n), 32);

// m - k as 32 bytes, for values just below a modulus.
Bytes minus(const Bytes& m, unsigned k) {
    Bn v = bn(m);
    BN_sub_word(v.get(), k);
    return bytes32(v.get());
}

// Values that stress carries and the final subtraction: 0, 1, 2, m-1,
// m-2, limbs all ones or all zeros, 2^255, 2^224, and random ones.
std::vector<Bytes> edge_values(const Bytes& m, int random_count) {
    std::vector<Bytes> v = {Bytes(32, '\0'),
                            minus(Bytes(31, '\0') + "\x01", 0),
                            minus(Bytes(31, '\0') + "\x02", 0),
                            minus(m, 1),
                            minus(m, 2),
                            minus(m, 0x10000)};
    Bytes b(32, '\0');
    b[0] = '\x80';
    v.push_back(b);  // 2^255
    b.assign(32, '\0');
    b[3] = '\x01';
    v.push_back(b);  // 2^224
    b.assign(32, '\xff');
    b[0] = '\0';
    v.push_back(b);  // 2^248 - 1
    b.assign(32, '\0');
    for (int i = 24; i < 32; ++i) b[size_t(i)] = '\xff';
    v.push_back(b);  // 2^64 - 1
    Bn mb = bn(m);
    BN_CTX* ctx = BN_CTX_new();
    while (int(v.size()) < 10 + random_count) {
        Bn r = bn(random32());
        BN_mod(r.get(), r.get(), mb.get(), ctx);
        v.push_back(bytes32(r.get()));
    }
    BN_CTX_free(ctx);
    return v;
}

// The field paths this machine can run: the portable one, and mulx/adcx/adox
// where the processor has them. Leaves the default path selected.
std::vector<bool> field_paths() {
    std::vector<bool> paths = {false};
    if (fp_use_mulx_adx(true)) paths.push_back(true);
    return paths;
}

TEST(Sm2Field, MatchesBignumModP) {
    BN_CTX* ctx = BN_CTX_new();
    Bn p = bn(kPBytes);
    const auto values = edge_values(kPBytes, 14);
    for (bool mulx : field_paths())
        for (const Bytes& xa : values) {
            SCOPED_TRACE(mulx ? "mulx/adx" : "portable");
            fp_use_mulx_adx(mulx);
            const U256 a = fp_in(xa);
            EXPECT_EQ(xa, fp_out(a));
            Bn ba = bn(xa), want(BN_new());
            U256 r;
            fp_sqr(r, a);
            BN_mod_sqr(want.get(), ba.get(), p.get(), ctx);
            EXPECT_EQ(bytes32(want.get()), fp_out(r)) << "sqr";
            fp_neg(r, a);
            BN_mod_sub(want.get(), BN_value_one(), BN_value_one(), p.get(), ctx);
            BN_mod_sub(want.get(), want.get(), ba.get(), p.get(), ctx);
            EXPECT_EQ(bytes32(want.get()), fp_out(r)) << "neg";
            fp_inv(r, a);
            if (BN_is_zero(ba.get())) EXPECT_EQ(Bytes(32, '\0'), fp_out(r));
            else
                EXPECT_EQ(bytes32(BN_mod_inverse(want.get(), ba.get(), p.get(), ctx)), fp_out(r))
                    << "inv";
            for (const Bytes& xb : values) {
                const U256 b = fp_in(xb);
                Bn bb = bn(xb);
                fp_add(r, a, b);
                BN_mod_add(want.get(), ba.get(), bb.get(), p.get(), ctx);
                EXPECT_EQ(bytes32(want.get()), fp_out(r)) << "add";
                fp_sub(r, a, b);
                BN_mod_sub(want.get(), ba.get(), bb.get(), p.get(), ctx);
                EXPECT_EQ(bytes32(want.get()), fp_out(r)) << "sub";
                fp_mul(r, a, b);
                BN_mod_mul(want.get(), ba.get(), bb.get(), p.get(), ctx);
                EXPECT_EQ(bytes32(want.get()), fp_out(r)) << "mul";
            }
        }
    fp_use_mulx_adx(true);
    // p itself and anything above is not a field element.
    U256 r;
    for (const Bytes& x : {kPBytes, Bytes(32, '\xff')})
        EXPECT_FALSE(fp_from_bytes(r, reinterpret_cast<const unsigned char*>(x.data())));
    BN_CTX_free(ctx);
}

TEST(Sm2Scalar, MatchesBignumModN) {
    BN_CTX* ctx = BN_CTX_new();
    Bn n = bn(kNBytes);
    const auto values = edge_values(kNBytes, 10);
    for (const Bytes& xa : values) {
        const U256 a = from(xa);
        Bn ba = bn(xa), want(BN_new());
        U256 r;
        fn_inv_mont(r, a);
        U256 plain;
        fn_mont_mul(plain, r, U256{{1, 0, 0, 0}});
        if (BN_is_zero(ba.get())) EXPECT_EQ(Bytes(32, '\0'), to_bytes(plain));
        else
            EXPECT_EQ(bytes32(BN_mod_inverse(want.get(), ba.get(), n.get(), ctx)), to_bytes(plain));
        for (const Bytes& xb : values) {
            const U256 b = from(xb);
            Bn bb = bn(xb);
            fn_add(r, a, b);
            BN_mod_add(want.get(), ba.get(), bb.get(), n.get(), ctx);
            EXPECT_EQ(bytes32(want.get()), to_bytes(r)) << "add";
            fn_sub(r, a, b);
            BN_mod_sub(want.get(), ba.get(), bb.get(), n.get(), ctx);
            EXPECT_EQ(bytes32(want.get()), to_bytes(r)) << "sub";
            U256 am;
            fn_to_mont(am, a);
            fn_mont_mul(r, am, b);
            BN_mod_mul(want.get(), ba.get(), bb.get(), n.get(), ctx);
            EXPECT_EQ(bytes32(want.get()), to_bytes(r)) << "mul";
        }
    }
    // Any 256-bit value reduces: n, n + 1, 2^256 - 1.
    Bn n1 = bn(kNBytes);
    BN_add_word(n1.get(), 1);
    for (const Bytes& x : {kNBytes, bytes32(n1.get()), Bytes(32, '\xff')}) {
        Bn want = bn(x);
        BN_nnmod(want.get(), want.get(), n.get(), ctx);
        U256 r;
        fn_reduce(r, from(x));
        EXPECT_EQ(bytes32(want.get()), to_bytes(r));
    }
    BN_CTX_free(ctx);
}

// Points: ours as 64 bytes x || y (empty at infinity), OpenSSL's likewise.
struct Sm2Points : testing::Test {
    OsslPtr<EC_GROUP> g{EC_GROUP_new_by_curve_name(NID_sm2)};
    OsslPtr<BN_CTX> ctx{BN_CTX_new()};

    static Bytes ours(const Jac& p) {
        unsigned char xy[64];
        return point_to_bytes(xy, p) ? Bytes(reinterpret_cast<char*>(xy), 64) : Bytes();
    }
    Bytes theirs(const EC_POINT* p) {
        if (EC_POINT_is_at_infinity(g.get(), p)) return Bytes();
        unsigned char buf[65];
        EXPECT_EQ(
            65u, EC_POINT_point2oct(g.get(), p, POINT_CONVERSION_UNCOMPRESSED, buf, 65, ctx.get()));
        return Bytes(reinterpret_cast<char*>(buf) + 1, 64);
    }
    // s*G + t*Q by OpenSSL (either scalar may be null).
    Bytes their_mul(const Bytes* s, const Bytes& q, const Bytes* t) {
        OsslPtr<EC_POINT> r(EC_POINT_new(g.get())), qp(EC_POINT_new(g.get()));
        const Bytes oct = "\x04" + q;
        if (t) {
            EXPECT_EQ(1, EC_POINT_oct2point(g.get(), qp.get(),
                                            reinterpret_cast<const unsigned char*>(oct.data()),
                                            oct.size(), ctx.get()));
        }
        Bn bs = s ? bn(*s) : nullptr, bt = t ? bn(*t) : nullptr;
        EXPECT_EQ(1, EC_POINT_mul(g.get(), r.get(), bs.get(), t ? qp.get() : nullptr, bt.get(),
                                  ctx.get()));
        return theirs(r.get());
    }
    Aff aff(const Bytes& xy) {
        Aff a;
        EXPECT_TRUE(point_from_bytes(a, reinterpret_cast<const unsigned char*>(xy.data())));
        return a;
    }
    Bytes random_point() {
        const Bytes k = random32();
        return their_mul(&k, Bytes(), nullptr);
    }
    const Bytes gxy = Bytes(reinterpret_cast<const char*>(EC_SM2_Gx), 32) +
                      Bytes(reinterpret_cast<const char*>(EC_SM2_Gy), 32);
};

// Scalars at the edges of the nibble tables and of the group order.
std::vector<Bytes> edge_scalars() {
    std::vector<Bytes> v;
    for (unsigned w : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 31u, 32u, 33u, 255u}) {
        Bytes b(32, '\0');
        b[31] = char(w);
        v.push_back(b);
    }
    // n, n-1, ..., n-33: among them n-6, whose last signed five-bit digit
    // (-3) meets the running sum -3*Q, and the last digits of both signs.
    for (unsigned k = 0; k <= 33; ++k) v.push_back(minus(kNBytes, k));
    v.push_back(Bytes(32, '\xff'));  // 2^256 - 1: above n, reduced first
    v.push_back(Bytes(32, '\x11'));  // every nibble 1
    Bytes top(32, '\0');
    top[0] = '\xf0';
    v.push_back(top);  // only the top nibble set
    v.push_back(Bytes(16, '\0') + Bytes(16, '\xff'));
    for (int i = 0; i < 16; ++i) v.push_back(random32());
    return v;
}

TEST_F(Sm2Points, BaseMultiplesMatchOpenSsl) {
    for (const Bytes& k : edge_scalars()) {
        Jac r;
        mul_base(r, from(k));
        EXPECT_EQ(their_mul(&k, Bytes(), nullptr), ours(r)) << BN_bn2hex(bn(k).get());
    }
}

TEST_F(Sm2Points, PointMultiplesMatchOpenSsl) {
    for (bool mulx : field_paths()) {
        fp_use_mulx_adx(mulx);
        for (const Bytes& q : {gxy, random_point(), random_point()}) {
            const Aff qa = aff(q);
            for (const Bytes& k : edge_scalars()) {
                Jac r;
                mul_point(r, qa, from(k));
                EXPECT_EQ(their_mul(nullptr, q, &k), ours(r)) << (mulx ? "mulx/adx" : "portable");
            }
        }
    }
    fp_use_mulx_adx(true);
}

TEST_F(Sm2Points, DoubleScalarSumsMatchOpenSsl) {
    const Bytes one = minus(Bytes(31, '\0') + "\x01", 0);
    const Bytes n1 = minus(kNBytes, 1);
    // With Q = G: s + t = n gives infinity, s = t meets the doubling case.
    const struct {
        Bytes s, t;
    } with_g[] = {
        {one, n1}, {n1, one}, {one, one}, {n1, n1}, {Bytes(32, '\0'), one}, {one, Bytes(32, '\0')}};
    for (const auto& c : with_g) {
        Jac r;
        mul_add_vartime(r, from(c.s), aff(gxy), from(c.t));
        EXPECT_EQ(their_mul(&c.s, gxy, &c.t), ours(r));
    }
    for (int i = 0; i < 20; ++i) {
        const Bytes q = random_point();
        Bn s = bn(random32()), t = bn(random32()), n = bn(kNBytes);
        BN_mod(s.get(), s.get(), n.get(), ctx.get());
        BN_mod(t.get(), t.get(), n.get(), ctx.get());
        const Bytes sb = bytes32(s.get()), tb = bytes32(t.get());
        Jac r;
        mul_add_vartime(r, from(sb), aff(q), from(tb));
        EXPECT_EQ(their_mul(&sb, q, &tb), ours(r));
    }
}

// Verification compares x1 mod n without leaving Jacobian coordinates: an x
// in [n, p) must match c = x - n. No curve point with such an x is known,
// so the comparison is checked on made-up coordinates X = x * Z^2.
TEST(Sm2Compare, XModNInJacobianCoordinates) {
    Bn n = bn(kNBytes), c(BN_new());
    BN_set_word(c.get(), 12345);
    Bn x_high(BN_new());
    BN_add(x_high.get(), c.get(), n.get());  // c + n < p
    const U256 z = fp_in(random32().replace(0, 1, 1, '\x01'));
    U256 z2;
    fp_sqr(z2, z);
    const auto jac = [&](const BIGNUM* x) {
        Jac p;
        fp_mul(p.X, fp_in(bytes32(x)), z2);
        p.Y = z;
        p.Z = z;
        return p;
    };
    const U256 cl = from(bytes32(c.get()));
    EXPECT_TRUE(x_mod_n_equals(jac(c.get()), cl));
    EXPECT_TRUE(x_mod_n_equals(jac(x_high.get()), cl));
    BN_add_word(x_high.get(), 1);
    EXPECT_FALSE(x_mod_n_equals(jac(x_high.get()), cl));
    Jac inf = jac(c.get());
    inf.Z = U256{{0, 0, 0, 0}};
    EXPECT_FALSE(x_mod_n_equals(inf, cl));
    // c near n: c + n is not below p, so only x = c can match.
    Bn big = bn(minus(kNBytes, 1));
    EXPECT_TRUE(x_mod_n_equals(jac(big.get()), from(bytes32(big.get()))));
}

TEST_F(Sm2Points, DecodingChecksRangeAndCurve) {
    Aff a;
    Bytes bad = gxy;
    bad[63] = char(bad[63] ^ 1);
    Bytes big = kPBytes + gxy.substr(32);  // x = p
    for (const Bytes& xy : {bad, big, Bytes(64, '\0')})
        EXPECT_FALSE(point_from_bytes(a, reinterpret_cast<const unsigned char*>(xy.data())));
    EXPECT_TRUE(point_from_bytes(a, reinterpret_cast<const unsigned char*>(gxy.data())));
}

}  // namespace
