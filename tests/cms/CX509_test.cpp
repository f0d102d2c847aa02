// The owner classes over certificates, names, integers, keys and PKCS #7.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CmsFixture.h"
#include "cms/CPKCS7.h"
#include "cms/CX509.h"
#include "codec/OsslPtr.h"
#include "sm/sm_oid.h"

using namespace cmstest;
using namespace Openssl;

namespace {

// The two identities are made once for the suite, because generating an RSA key is slow, and the
// tests share them. The RSA identity comes first since it issues the SM2 certificate. Tests must
// leave both unchanged: they work on duplicates, new references or the DER.
class OwnerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rsa = new Identity(rsa_identity("RSA Owner"));
        sm2 = new Identity(sm2_identity(*rsa, "SM2 Owner", 0x10));
    }
    static void TearDownTestSuite() {
        delete sm2;
        delete rsa;
    }
    static Identity *rsa, *sm2;
};
Identity *OwnerTest::rsa, *OwnerTest::sm2;

}  // namespace

TEST_F(OwnerTest, CertificateFromDerAndItsParts) {
    COpensslCertificate cert;
    // A failed load leaves the owner empty, and the getters of an empty owner return empty
    // objects, empty strings or false, so callers can chain them without a check at each step.
    EXPECT_FALSE(cert.FromDER("not DER"));
    EXPECT_FALSE(cert.valid());
    EXPECT_EQ(cert.toDER(), "");
    EXPECT_FALSE(cert.get_subject_name().valid());
    EXPECT_EQ(cert.get_serial_number().toString(true), "");
    EXPECT_FALSE(cert.HashVerify(NID_sha256, "sig", "data"));

    ASSERT_TRUE(cert.FromDER(rsa->der));
    EXPECT_EQ(cert.toDER(), rsa->der);
    // The serial has its top bit set, so DER puts a 00 byte before it to keep it positive. The hex
    // text leaves that byte out, and the decimal text is the same value: 0xC0FFEE01 = 3237998081.
    EXPECT_EQ(cert.get_serial_number().toString(true), "C0FFEE01");
    EXPECT_EQ(cert.get_serial_number().toString(false), "3237998081");
    EXPECT_EQ(X509_NAME_cmp(cert.get_issuer_name().get(), X509_get_issuer_name(rsa->cert.get())),
              0);
    EXPECT_TRUE(cert.get_pubkey().valid());
    EXPECT_NE(cert.get_pubkey().ctx(), nullptr);
    EXPECT_FALSE(cert.isSM2());

    COpensslCertificate gm;
    ASSERT_TRUE(gm.FromDER(sm2->der));
    EXPECT_TRUE(gm.isSM2());
    // Loading again replaces what was held.
    ASSERT_TRUE(gm.FromDER(rsa->der));
    EXPECT_FALSE(gm.isSM2());
}

// Certificates parsed once are shared: every caller gets the certificate of
// the DER it gave, while threads ask for more than are kept at once.
TEST_F(OwnerTest, ParsedCertificatesAreSharedAndAlwaysTheOnesAskedFor) {
    std::vector<Bytes> ders;
    for (long serial = 1; serial <= 40; ++serial)
        ders.push_back(sm2_identity(*rsa, "Shared", serial).der);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (size_t i = 0; i < ders.size(); ++i) {
                    // Each thread walks the list with its own stride, so they ask for different
                    // certificates at the same moment. With 40 entries, thread 0 goes in order,
                    // thread 1 takes the even indexes twice, and thread 2 steps by 3, which
                    // reaches all 40 because 3 and 40 share no factor.
                    const Bytes& der = ders[(i * (t + 1)) % ders.size()];
                    OsslPtr<X509> x(x509_parsed(der));
                    // With a null pointer i2d_X509 allocates the buffer itself, and hold releases
                    // it. A certificate that failed to parse gives n = 0 and is counted as wrong
                    // below.
                    unsigned char* out = nullptr;
                    const int n = x ? i2d_X509(x.get(), &out) : 0;
                    OsslPtr<unsigned char> hold(out);
                    if (n <= 0 || Bytes(reinterpret_cast<char*>(out), size_t(n)) != der) ++wrong;
                }
            }
        });
    }
    // The threads use ders and wrong by reference, so they must have ended before the count is
    // read and before either goes out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    OsslPtr<X509> first(x509_parsed(ders[0])), again(x509_parsed(ders[0]));
    EXPECT_EQ(first.get(), again.get());  // one object, two references
    EXPECT_EQ(x509_parsed("not DER"), nullptr);
    EXPECT_EQ(x509_parsed(""), nullptr);
}

TEST_F(OwnerTest, AttachWithoutOwnershipKeepsTheCallersObject) {
    X509* x = X509_dup(rsa->cert.get());
    {
        CX509 borrowed(x, false);  // a reference of its own
        EXPECT_EQ(borrowed.get(), x);
    }
    CX509 owner(x);  // still alive: now taken over
    CX509 moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    // Detach passes the reference back to the caller, which is why the test has to free it.
    X509* back = moved.Detach();
    EXPECT_EQ(back, x);
    EXPECT_FALSE(moved.valid());
    X509_free(back);

    ASN1_INTEGER* i = ASN1_INTEGER_new();
    ASN1_INTEGER_set(i, 42);
    {
        // An ASN1_INTEGER has no reference count, unlike an X509, so an owner that may not take
        // the object over has to duplicate it. The pointer therefore differs while the value stays
        // the same.
        CInteger copy(i, false);
        EXPECT_NE(copy.get(), i);
        EXPECT_EQ(copy.toString(false), "42");
    }
    CInteger owned(i);
    EXPECT_EQ(owned.toString(true), "2A");
}

// The key owner carries its operation context along when it moves; Detach
// hands back the key alone and frees the context.
TEST_F(OwnerTest, KeyOwnerMovesWithItsContext) {
    // X509_get_pubkey returns a new reference, which the owner takes over. X509_get0_pubkey
    // further down lends its key, so that one is not freed.
    CEVP_PKEY key(X509_get_pubkey(rsa->cert.get()));
    ASSERT_TRUE(key.valid());
    EVP_PKEY_CTX* ctx = key.ctx();
    ASSERT_NE(ctx, nullptr);

    CEVP_PKEY moved(std::move(key));
    EXPECT_FALSE(key.valid());
    EXPECT_EQ(key.ctx(), nullptr);
    CEVP_PKEY assigned(X509_get_pubkey(sm2->cert.get()));
    assigned = std::move(moved);  // the SM2 key it held is freed
    // The pointer is still the one read from the first owner: two moves have passed the context on
    // rather than building a new one.
    EXPECT_EQ(assigned.ctx(), ctx);

    EVP_PKEY* raw = assigned.Detach();
    EXPECT_FALSE(assigned.valid());
    EXPECT_EQ(assigned.ctx(), nullptr);
    EXPECT_EQ(EVP_PKEY_eq(raw, X509_get0_pubkey(rsa->cert.get())), 1);
    EVP_PKEY_free(raw);
}

// Hex text is made of whole bytes, so 65536 gives 010000 and not 10000, while zero is the single
// digit 0. A minus sign goes before the magnitude. The last value is 2^128 + 1, too large for a
// 128-bit integer, which shows that the conversion does not pass through a built-in type.
TEST(CInteger, TextForms) {
    struct Case {
        const char* dec;
        const char* hex;
    };
    const Case cases[] = {
        {"0", "0"},
        {"255", "FF"},
        {"-255", "-FF"},
        {"65536", "010000"},
        {"340282366920938463463374607431768211457", "0100000000000000000000000000000001"},
    };
    for (const Case& c : cases) {
        // BN_dec2bn allocates the number when it is given a null pointer. BN_to_ASN1_INTEGER makes
        // a separate object, so bn can be freed before the checks.
        BIGNUM* bn = nullptr;
        BN_dec2bn(&bn, c.dec);
        CInteger i(BN_to_ASN1_INTEGER(bn, nullptr));
        BN_free(bn);
        EXPECT_EQ(i.toString(true), c.hex) << c.dec;
        EXPECT_EQ(i.toString(false), c.dec);
    }
}

TEST(CX509Name, ToMapGivesUtf8ByShortName) {
    CX509Name name(X509_NAME_new());
    // Location -1 and set 0 append each value as a new component, so the second OU does not
    // replace the first inside the name itself.
    auto add = [&](const char* field, int type, const Bytes& value) {
        X509_NAME_add_entry_by_txt(name.get(), field, type,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   int(value.size()), -1, 0);
    };
    add("C", MBSTRING_ASC, "CN");
    add("OU", MBSTRING_ASC, "First");
    add("OU", MBSTRING_ASC, "Second");
    add("CN", V_ASN1_BMPSTRING, Bytes("\x7b\x7e\x54\x0d", 4));  // 签名 in UTF-16BE
    add("emailAddress", MBSTRING_ASC, "a@b.c");
    add("1.2.3.4", MBSTRING_ASC, "odd");
    add("O", V_ASN1_UNIVERSALSTRING, Bytes("\x7f\xff\xff\xff", 4));  // no Unicode value

    // The map has one value per key, so the later OU wins. A type without a short name is keyed by
    // its dotted number. Text is converted to UTF-8: the BMP units 7B7E 540D become E7 AD BE E5 90
    // 8D. A value that cannot be converted, such as 7FFFFFFF, which lies above 10FFFF, keeps its
    // key with an empty text.
    const std::map<std::string, std::string> want = {
        {"C", "CN"},
        {"OU", "Second"},
        {"CN", "\xe7\xad\xbe\xe5\x90\x8d"},
        {"emailAddress", "a@b.c"},
        {"1.2.3.4", "odd"},
        {"O", ""},
    };
    EXPECT_EQ(name.toMap(), want);
    EXPECT_TRUE(CX509Name().toMap().empty());
}

TEST_F(OwnerTest, SignerInfoAndPkcs7Owners) {
    CPKCS7_SIGNER_INFO si;
    ASSERT_NE(si.get(), nullptr);
    EXPECT_EQ(ASN1_INTEGER_get(si.get()->version), 1);
    EXPECT_FALSE(si.set_issuer_and_serial(CX509()));
    // NID_undef is 0, so this passes -1, which no algorithm has.
    EXPECT_FALSE(si.set_digest_alg(NID_undef - 1));

    CPKCS7 p7;
    EXPECT_EQ(p7.type(), NID_undef);
    // Signed-data operations on a structure of another type do nothing.
    ASSERT_TRUE(p7.set_type(NID_pkcs7_data));
    EXPECT_FALSE(p7.set_sign_content("x"));
    EXPECT_FALSE(p7.add_signer(si));
    // Ownership passes on success only. After the refusal the signer is still held here and is
    // filled in and added to another structure below.
    EXPECT_NE(si.get(), nullptr);
    EXPECT_FALSE(p7.detached());
    EXPECT_EQ(p7.Verify("x"), 0);

    CPKCS7 sd;
    ASSERT_TRUE(sd.set_type(NID_pkcs7_signed));
    // Detached means that no content is present, so a new signed structure already counts as
    // detached. Setting content attaches it, and set_detached(true) drops it again, which is why
    // sign_content is then empty.
    EXPECT_TRUE(sd.detached());
    ASSERT_TRUE(sd.set_sign_content("content"));
    EXPECT_EQ(sd.sign_content(), "content");
    EXPECT_FALSE(sd.detached());
    ASSERT_TRUE(sd.set_detached(true));
    EXPECT_TRUE(sd.detached());
    EXPECT_EQ(sd.sign_content(), "");

    COpensslCertificate cert;
    ASSERT_TRUE(cert.FromDER(rsa->der));
    ASSERT_TRUE(si.set_digest_alg(NID_sha256));
    ASSERT_TRUE(si.set_digest_enc_alg(NID_rsaEncryption));
    ASSERT_TRUE(si.set_enc_digest("signature"));
    ASSERT_TRUE(si.set_issuer_and_serial(cert));
    ASSERT_TRUE(sd.add_certificate(cert));
    ASSERT_TRUE(sd.add_signer(si));
    EXPECT_EQ(si.get(), nullptr);  // handed over

    CPKCS7 back(nullptr);
    ASSERT_TRUE(back.FromDER(sd.toDER()));
    EXPECT_EQ(back.type(), NID_pkcs7_signed);
    EXPECT_TRUE(back.detached());
    // A failed load also discards the structure read before it, so an owner never shows old data
    // after an error.
    EXPECT_FALSE(back.FromDER("junk"));
    EXPECT_FALSE(back.valid());

    // PKCS7 objects carry no reference count either, so this is a deep copy, compared by its
    // encoding.
    CPKCS7 copy(sd.get(), false);
    EXPECT_NE(copy.get(), sd.get());
    EXPECT_EQ(copy.toDER(), sd.toDER());
}

TEST_F(OwnerTest, HashVerifyDigests) {
    const Bytes data = "data to sign";
    CEVP_PKEY key(X509_get_pubkey(rsa->cert.get()));
    struct Case {
        int nid;
        const EVP_MD* md;
    };
    const Case cases[] = {{NID_sha1, EVP_sha1()},
                          {NID_md5, EVP_md5()},
                          {NID_sha256, EVP_sha256()},
                          {NID_md4, EVP_md4()}};
    for (const Case& c : cases) {
        const Bytes sig = rsa_sign(rsa->key.get(), c.md, data);
        // rsa_sign returns an empty string when OpenSSL cannot sign with the digest. The check
        // inside makes sure that no digest but MD4 is skipped this way.
        if (sig.empty()) {
            // MD4 lives in OpenSSL 3's legacy provider, which is not loaded.
            EXPECT_EQ(c.nid, NID_md4);
            continue;
        }
        EXPECT_TRUE(key.HashVerify(c.nid, sig, data)) << c.nid;
        EXPECT_FALSE(key.HashVerify(c.nid, sig, data + "!")) << c.nid;
        // The signature names its own digest inside the RSA padding, so checking it as SHA-512 has
        // to fail even though key and data are right.
        EXPECT_FALSE(key.HashVerify(NID_sha512, sig, data)) << c.nid;
    }
    // MD4 verifies although nothing in this library context loaded the
    // legacy provider beforehand: the signature comes from a private context
    // of the test's own that has it.
    OsslPtr<OSSL_LIB_CTX> own(OSSL_LIB_CTX_new());
    ASSERT_TRUE(own);
    OsslPtr<OSSL_PROVIDER> legacy(OSSL_PROVIDER_load(own.get(), "legacy"));
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one by itself. RSA
    // comes from the default provider and MD4 from the legacy one, so both are needed.
    OsslPtr<OSSL_PROVIDER> fallback(OSSL_PROVIDER_load(own.get(), "default"));
    ASSERT_TRUE(legacy && fallback);
    ScopedEvpMdCtx signer;
    size_t len = 0;
    const auto* abc = reinterpret_cast<const unsigned char*>("abc");
    // The call with a null buffer asks for the largest signature size. The buffer is made that
    // long, and the second call sets len to the length really written.
    ASSERT_TRUE(signer &&
                EVP_DigestSignInit_ex(signer.get(), nullptr, "MD4", own.get(), nullptr,
                                      rsa->key.get(), nullptr) == 1 &&
                EVP_DigestSign(signer.get(), nullptr, &len, abc, 3) == 1);
    Bytes md4Sig(len, '\0');
    ASSERT_EQ(
        EVP_DigestSign(signer.get(), reinterpret_cast<unsigned char*>(&md4Sig[0]), &len, abc, 3),
        1);
    md4Sig.resize(len);
    EXPECT_TRUE(key.HashVerify(NID_md4, md4Sig, "abc"));
    EXPECT_FALSE(key.HashVerify(NID_md4, md4Sig, "abd"));

    // MD2 and other numbers are not offered at all.
    EXPECT_FALSE(key.HashVerify(NID_md2, rsa_sign(rsa->key.get(), EVP_sha1(), data), data));
    EXPECT_FALSE(CEVP_PKEY().HashVerify(NID_sha1, "", data));
}
