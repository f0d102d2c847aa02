// Blob conversions and the enveloped key blob, checked against keys and
// certificates made by OpenSSL itself.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>

#include "skf/CSKFProvider.h"
#include "test_util.h"

namespace {

TEST(SkfValue256, TakesSecondHalfOnlyWhenFirstIsAllZero) {
    // Offset 40 lies in the second half (32..63), so bytes 0..31 are still zero and the value is
    // taken from field + 32.
    BYTE field[64] = {0};
    field[40] = 7;
    EXPECT_EQ(skf_value256(field), field + 32);
    field[31] = 1;  // a single non-zero byte in the first half decides
    EXPECT_EQ(skf_value256(field), field);
}

TEST(EccBlobToKey, BothHalvesGiveTheSamePublicKey) {
    auto key = testutil::NewSm2Key();
    const std::string point = testutil::PublicPoint(key.get());  // 04 || X || Y
    ASSERT_EQ(point.size(), 65u);

    ECCPUBLICKEYBLOB low{}, high{};
    // The same coordinates go into bytes 32..63 of the low blob and bytes 0..31 of the high one.
    // The other half keeps its zeros from the braces, and the choice of half rests on that.
    low.BitLen = high.BitLen = 256;
    memcpy(low.XCoordinate + 32, point.data() + 1, 32);
    memcpy(low.YCoordinate + 32, point.data() + 33, 32);
    memcpy(high.XCoordinate, point.data() + 1, 32);
    memcpy(high.YCoordinate, point.data() + 33, 32);

    for (const ECCPUBLICKEYBLOB* blob : {&low, &high}) {
        testutil::PkeyPtr got(CSKFProvider::ECCPUBLICKEYBLOB2EVP_PKEY(blob));
        ASSERT_TRUE(got);
        EXPECT_TRUE(EVP_PKEY_is_a(got.get(), "SM2"));
        // EVP_PKEY_eq has negative results for keys it cannot compare, so only 1 counts as equal.
        EXPECT_EQ(EVP_PKEY_eq(got.get(), key.get()), 1);
    }
}

TEST(EccBlobToKey, PointOffTheCurveGivesNull) {
    ECCPUBLICKEYBLOB blob{};
    blob.BitLen = 256;
    // Byte 63 is the last of the right half, so the point is x = 1, y = 1, which does not satisfy
    // the SM2 curve equation.
    blob.XCoordinate[63] = 1;
    blob.YCoordinate[63] = 1;
    testutil::PkeyPtr got(CSKFProvider::ECCPUBLICKEYBLOB2EVP_PKEY(&blob));
    EXPECT_FALSE(got);
    EXPECT_EQ(CSKFProvider::ECCPUBLICKEYBLOB2EVP_PKEY(nullptr), nullptr);
}

TEST(RsaBlobToKey, ShortModulusIsRightAligned) {
    // The bit count is read as a variadic size_t, so it must be passed with exactly that type.
    testutil::PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024)));
    ASSERT_TRUE(key);
    // Both start null so that EVP_PKEY_get_bn_param allocates them, which leaves the test to free
    // them.
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
    RSAPUBLICKEYBLOB blob{};
    blob.AlgID = 0x00010000;
    blob.BitLen = 1024;
    ASSERT_EQ(BN_bn2binpad(n, blob.Modulus, 256), 256);  // 128 leading zero bytes
    ASSERT_EQ(BN_bn2binpad(e, blob.PublicExponent, 4), 4);
    BN_free(n);
    BN_free(e);

    testutil::PkeyPtr got(CSKFProvider::RSAPUBLICKEYBLOB2EVP_PKEY(&blob));
    ASSERT_TRUE(got);
    EXPECT_EQ(EVP_PKEY_get_bits(got.get()), 1024);
    EXPECT_EQ(EVP_PKEY_eq(got.get(), key.get()), 1);

    RSAPUBLICKEYBLOB empty{};
    EXPECT_EQ(CSKFProvider::RSAPUBLICKEYBLOB2EVP_PKEY(&empty), nullptr);
}

struct EnvelopeFree {
    // The blob is released with free, so GetEnvelopedKeyblob has to hand over memory from the
    // malloc family.
    void operator()(ENVELOPEDKEYBLOB* p) const { free(p); }
};
using EnvelopePtr = std::unique_ptr<ENVELOPEDKEYBLOB, EnvelopeFree>;

// Takes exactly n bytes, zeros included, so padding can be compared as well as data.
std::string field(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

TEST(EnvelopedKeyblob, LayoutFromKeyPrikeyAndCertificate) {
    auto key = testutil::NewSm2Key();
    const std::string cert = testutil::SelfSignedSm2Cert(key.get(), "envelope");
    const std::string point = testutil::PublicPoint(key.get());

    std::string wrapped;
    // The values 1 to 96 are all different and non-zero, so a slice taken from the wrong offset
    // cannot match by chance.
    for (int i = 0; i < 96; ++i) wrapped.push_back(static_cast<char>(i + 1));
    wrapped += std::string("\xAA\xBB\xCC\xDD", 4);  // skipped bytes
    wrapped += "cipher-part";
    const std::string prikey(64, '\x5A');

    // wrapped is cut as X from 0, Y from 32, hash from 64, four bytes passed over, and the cipher
    // from 100 to the end, 11 bytes here.
    EnvelopePtr env(GetEnvelopedKeyblob(wrapped, prikey, cert));
    ASSERT_TRUE(env);
    const auto* raw = reinterpret_cast<const unsigned char*>(env.get());
    auto u32 = [&](size_t off) {
        ULONG v;
        memcpy(&v, raw + off, 4);
        return v;
    };
    EXPECT_EQ(u32(0), 1u);
    EXPECT_EQ(u32(4), 0x401u);
    EXPECT_EQ(u32(8), 256u);
    // The offsets below add up field by field: 12 + 64 = 76 for the public key's bit length, 80
    // and 144 for X and Y, 208 and 272 for the cipher's X and Y, 336 for the hash, 368 for the
    // length and 372 for the data.
    EXPECT_EQ(field(raw + 12, 64), prikey);
    EXPECT_EQ(u32(76), 256u);
    // The 32-byte coordinates sit in the first half of their 64-byte fields and the second half
    // stays zero.
    EXPECT_EQ(field(raw + 80, 32), point.substr(1, 32));
    EXPECT_EQ(field(raw + 112, 32), std::string(32, '\0'));
    EXPECT_EQ(field(raw + 144, 32), point.substr(33, 32));
    EXPECT_EQ(field(raw + 208, 32), wrapped.substr(0, 32));
    EXPECT_EQ(field(raw + 240, 32), std::string(32, '\0'));
    EXPECT_EQ(field(raw + 272, 32), wrapped.substr(32, 32));
    EXPECT_EQ(field(raw + 336, 32), wrapped.substr(64, 32));
    EXPECT_EQ(u32(368), 11u);
    EXPECT_EQ(field(raw + 372, 11), "cipher-part");
}

TEST(EnvelopedKeyblob, ShortKeyAndUnparsableCertificateGiveZeroParts) {
    // 100 bytes is 96 + 4 with nothing left as cipher text, so even the coordinates that are
    // present are not copied.
    EnvelopePtr env(GetEnvelopedKeyblob(std::string(100, '\x11'), "pk", "not a certificate"));
    ASSERT_TRUE(env);
    EXPECT_EQ(env->ECCCipherBlob.CipherLen, 0u);
    EXPECT_EQ(field(env->ECCCipherBlob.XCoordinate, 64), std::string(64, '\0'));
    EXPECT_EQ(field(env->PubKey.XCoordinate, 64), std::string(64, '\0'));
    EXPECT_EQ(field(env->cbEncryptedPriKey, 3), std::string("pk\0", 3));
}

// A prikey longer than the 64-byte field must not spill into the public key
// that follows it (nor past the allocation: the asan preset watches that).
TEST(EnvelopedKeyblob, LongPrikeyIsCutAtTheField) {
    EnvelopePtr env(GetEnvelopedKeyblob("", std::string(500, '\x77'), ""));
    ASSERT_TRUE(env);
    EXPECT_EQ(field(env->cbEncryptedPriKey, 64), std::string(64, '\x77'));
    // The bit length comes directly after the 64-byte field and may be written after the copy, so
    // the coordinate behind it is checked too.
    EXPECT_EQ(env->PubKey.BitLen, 256u);
    EXPECT_EQ(field(env->PubKey.XCoordinate, 64), std::string(64, '\0'));
}

// A generator seeded only from the clock in seconds would repeat itself here, while two random
// 16-byte values practically never match.
TEST(GenRand16, TwoDrawsInTheSameSecondDiffer) {
    unsigned char a[16], b[16];
    ASSERT_TRUE(GenRand16(a));
    ASSERT_TRUE(GenRand16(b));
    EXPECT_NE(memcmp(a, b, 16), 0);
}

}  // namespace
