// Our SM2 against OpenSSL 3's, both ways, over many random keys and
// messages and over private keys at the edges of the group order.
// Tests hand EC_KEY objects to the SM2 functions; EC_KEY is deprecated in
// OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include "openssl_oracle.h"
#include "sm/sm2.h"
#include "sm/sm3.h"

namespace {

using oracle::Bytes;
const unsigned char* u8(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }
unsigned char* w8(Bytes& b) { return reinterpret_cast<unsigned char*>(&b[0]); }

Bytes random_bytes(size_t n) {
    Bytes b(n, '\0');
    if (n) RAND_bytes(w8(b), int(n));
    return b;
}

Bytes our_sign(EC_KEY* key, const Bytes& msg) {
    sm::SigPtr sig(EC_SM2_SIG_new());
    if (EC_SM2_sign(key, nullptr, u8(msg), msg.size(), sig.get(), sm::EVP_sm3()) != 1)
        return Bytes();
    unsigned char* der = nullptr;
    const int len = i2d_EC_SM2_SIG(sig.get(), &der);
    Bytes out(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(der);
    return out;
}

int our_verify(EC_KEY* key, const Bytes& der, const Bytes& msg) {
    const unsigned char* p = u8(der);
    sm::SigPtr sig(d2i_EC_SM2_SIG(nullptr, &p, long(der.size())));
    return sig ? EC_SM2_verify(key, nullptr, u8(msg), msg.size(), sig.get(), sm::EVP_sm3()) : -100;
}

Bytes our_encrypt(EC_KEY* key, const Bytes& msg) {
    Bytes out(msg.size() + 97, '\0');
    const int len = EC_SM2_encrypt(key, u8(msg), msg.size(), w8(out), sm::EVP_sm3());
    return len == int(out.size()) ? out : Bytes();
}

bool our_decrypt(EC_KEY* key, const Bytes& ct, Bytes* out) {
    out->assign(ct.size(), '\0');
    const int len = EC_SM2_decrypt(key, u8(ct), ct.size(), w8(*out), sm::EVP_sm3());
    out->resize(len > 0 ? size_t(len) : 0);
    return len > 0;
}

// One key, one message, four directions. Returns the first that failed.
std::string cross_check(EVP_PKEY* theirs, EC_KEY* ours, const Bytes& msg) {
    const Bytes der = our_sign(ours, msg);
    if (der.empty() || !oracle::verify(theirs, der, msg)) return "our signature";
    if (our_verify(ours, oracle::sign(theirs, msg), msg) != 1) return "their signature";
    if (!msg.empty()) {
        Bytes back;
        const Bytes ct = our_encrypt(ours, msg);
        if (ct.empty() || !oracle::decrypt(theirs, oracle::raw_to_asn1(ct), &back) || back != msg)
            return "our cipher text";
        if (!our_decrypt(ours, oracle::asn1_to_raw(oracle::encrypt(theirs, msg)), &back) ||
            back != msg)
            return "their cipher text";
    }
    return "";
}

TEST(Sm2Cross, ThousandRandomKeysBothWays) {
    for (int i = 0; i < 1000; ++i) {
        sm::PkeyPtr theirs = oracle::generate();
        sm::EcKeyPtr ours = oracle::ours(theirs.get());
        ASSERT_TRUE(theirs && ours);
        unsigned char len;
        RAND_bytes(&len, 1);
        const Bytes msg = random_bytes(i % 7 == 0 ? size_t(len) * 5 : len);
        ASSERT_EQ("", cross_check(theirs.get(), ours.get(), msg))
            << "key " << i << ", " << msg.size() << " bytes";
    }
}

// Private keys at the edges: small, near n, with short coordinates in d*G.
// d = n - 1 makes 1 + d = n, which has no inverse: neither side signs with
// it, but both encrypt to it and decrypt with it.
TEST(Sm2Cross, EdgePrivateKeys) {
    const oracle::Bn n(BN_bin2bn(EC_SM2_n, 32, nullptr));
    const auto minus = [&](unsigned k) {
        oracle::Bn v(BN_dup(n.get()));
        BN_sub_word(v.get(), k);
        return v;
    };
    std::vector<oracle::Bn> ds;
    for (const char* hex : {"1", "2", "F", "10", "FFFFFFFFFFFFFFFF",
                            "8000000000000000000000000000000000000000000000000000000000000000"})
        ds.push_back(oracle::hex_bn(hex));
    ds.push_back(minus(2));
    ds.push_back(minus(3));
    for (const auto& d : ds) {
        sm::PkeyPtr theirs = oracle::from_private(d.get());
        sm::EcKeyPtr ours = oracle::ours(theirs.get());
        ASSERT_TRUE(theirs && ours) << BN_bn2hex(d.get());
        EXPECT_EQ("", cross_check(theirs.get(), ours.get(), "edge")) << BN_bn2hex(d.get());
    }
    auto last = minus(1);
    sm::PkeyPtr theirs = oracle::from_private(last.get());
    sm::EcKeyPtr ours = oracle::ours(theirs.get());
    ASSERT_TRUE(theirs && ours);
    EXPECT_TRUE(our_sign(ours.get(), "m").empty());
    Bytes back;
    ASSERT_TRUE(our_decrypt(ours.get(),
                            oracle::asn1_to_raw(oracle::encrypt(theirs.get(), "to n-1")), &back));
    EXPECT_EQ("to n-1", back);
    ASSERT_TRUE(oracle::decrypt(theirs.get(),
                                oracle::raw_to_asn1(our_encrypt(ours.get(), "from us")), &back));
    EXPECT_EQ("from us", back);
}

// C1 in the hybrid form (0x06/0x07 with the parity of y) is read as the
// crypto library reads a point; the wrong parity is refused.
TEST(Sm2Cross, HybridC1) {
    sm::PkeyPtr theirs = oracle::generate();
    sm::EcKeyPtr ours = oracle::ours(theirs.get());
    const Bytes msg = "hybrid";
    Bytes ct = our_encrypt(ours.get(), msg);
    ASSERT_FALSE(ct.empty());
    const bool odd = (ct[64] & 1) != 0;
    Bytes back;
    ct[0] = odd ? '\x07' : '\x06';
    EXPECT_TRUE(our_decrypt(ours.get(), ct, &back));
    EXPECT_EQ(msg, back);
    ct[0] = odd ? '\x06' : '\x07';
    EXPECT_FALSE(our_decrypt(ours.get(), ct, &back));
    ct[0] = '\x05';
    EXPECT_FALSE(our_decrypt(ours.get(), ct, &back));
}

}  // namespace
