// Certificate requests made on the software token and checked by the
// openssl command line (RSA) and by OpenSSL 3's SM2 (SM2 with SM3).
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "codec/OsslPtr.h"
#include "skf_codes.h"
#include "softskf_fixture.h"

namespace {

using ReqPtr = OsslPtr<X509_REQ>;

ReqPtr ParseReq(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return ReqPtr(d2i_X509_REQ(nullptr, &p, long(der.size())));
}

int SigAlgNid(const X509_REQ* req) {
    const ASN1_BIT_STRING* sig = nullptr;
    const X509_ALGOR* alg = nullptr;
    X509_REQ_get0_signature(req, &sig, &alg);
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    return OBJ_obj2nid(obj);
}

// Number of elements inside the CertificationRequestInfo SEQUENCE.
int BodyElements(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    long len;
    int tag, cls;
    ASN1_get_object(&p, &len, &tag, &cls, long(der.size()));  // request
    const unsigned char* bodyStart = p;
    ASN1_get_object(&p, &len, &tag, &cls, long(der.size()));  // body
    const unsigned char* end = p + len;
    int n = 0;
    while (p < end) {
        const unsigned char* q = p;
        long l;
        if (ASN1_get_object(&q, &l, &tag, &cls, end - p) & 0x80) return -1;
        p = q + l;
        ++n;
    }
    (void)bodyStart;
    return n;
}

class SkfCsrTest : public SoftSkfTest {
protected:
    std::unique_ptr<CSKFProvider> Bound() {
        auto p = Provider();
        // An application without containers opens none; the device and
        // the application are what a request needs.
        p->Init("", "", "", "");
        EXPECT_NE(p->GetAppHandle(), nullptr);
        Login(*p);
        return p;
    }
    // `openssl req -verify` on the DER request; true when it says OK.
    bool OpensslVerifies(const std::string& der, const char* extra = "") {
        const std::string path = m_dir.path() + "/req.der";
        testsupport::writeFile(path, der);
        std::string out;
        const int rc = testsupport::run(std::string(OPENSSL_CLI) + " req -inform DER -in '" + path +
                                            "' -verify -noout " + extra,
                                        &out);
        return rc == 0 && out.find("verify OK") != std::string::npos;
    }
    std::vector<std::string> Containers(CSKFProvider& p) {
        std::vector<std::string> names;
        p.GetContainerNameList(p.GetAppHandle(), names);
        return names;
    }
};

TEST_F(SkfCsrTest, Sm2RequestVerifiesWithOpenSslSm2) {
    Container("existing", "sm2", true);
    auto p = Bound();
    csr_t csr;
    csr.CN = "张三";
    csr.O = "Org";
    csr.E = "a@example.com";
    csr.hash = HASH_SM3;
    std::string der;
    ASSERT_EQ(p->GenCSR(&csr, der, true, ""), 0u);
    ReqPtr req = ParseReq(der);
    ASSERT_TRUE(req);
    testutil::PkeyPtr key(X509_REQ_get_pubkey(req.get()));
    ASSERT_TRUE(key);
    EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "SM2"));
    EXPECT_EQ(SigAlgNid(req.get()), NID_SM2_with_SM3);
    EXPECT_TRUE(OpensslVerifies(der, "-vfyopt distid:1234567812345678"));
    EXPECT_EQ(BodyElements(der), 3);  // version, subject, key: no attributes element
    EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 3);
    // A new random container was made next to the existing one.
    auto names = Containers(*p);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].size(), 32u);
    EXPECT_EQ(names[1].find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(SkfCsrTest, RsaRequestVerifiesForEveryDigest) {
    struct {
        hash_algo_t hash;
        int nid;
    } cases[] = {{HASH_MD5, NID_md5WithRSAEncryption},
                 {HASH_SHA1, NID_sha1WithRSAEncryption},
                 {HASH_SHA256, NID_sha256WithRSAEncryption},
                 {HASH_NULL, NID_sha256WithRSAEncryption}};
    auto p = Bound();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hash);
        csr_t csr;
        csr.CN = "rsa request";
        csr.keySize = 1024;
        csr.hash = c.hash;
        std::string der;
        ASSERT_EQ(p->GenCSR(&csr, der, true, ""), 0u);
        ReqPtr req = ParseReq(der);
        ASSERT_TRUE(req);
        EXPECT_EQ(SigAlgNid(req.get()), c.nid);
        EXPECT_TRUE(OpensslVerifies(der));
        EXPECT_EQ(BodyElements(der), 3);
        EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(req.get())), 1);
        testutil::PkeyPtr key(X509_REQ_get_pubkey(req.get()));
        EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    }
}

// Two requests in the same second used to draw the same container name and
// the second silently reused the key pair of the first.
TEST_F(SkfCsrTest, BackToBackRequestsGetTheirOwnKeyPairs) {
    auto p = Bound();
    csr_t csr;
    csr.CN = "twice";
    csr.hash = HASH_SM3;
    std::string a, b;
    ASSERT_EQ(p->GenCSR(&csr, a, true, ""), 0u);
    ASSERT_EQ(p->GenCSR(&csr, b, true, ""), 0u);
    ReqPtr ra = ParseReq(a), rb = ParseReq(b);
    ASSERT_TRUE(ra && rb);
    EXPECT_NE(EVP_PKEY_eq(X509_REQ_get0_pubkey(ra.get()), X509_REQ_get0_pubkey(rb.get())), 1);
    EXPECT_EQ(Containers(*p).size(), 2u);
}

TEST_F(SkfCsrTest, NamedContainerIsCutTo32AndItsKeyPairReused) {
    auto p = Bound();
    csr_t csr;
    csr.CN = "named";
    csr.hash = HASH_SM3;
    const std::string name40(40, 'N');
    std::string a, b;
    ASSERT_EQ(p->GenCSR(&csr, a, true, name40), 0u);
    EXPECT_EQ(Containers(*p), std::vector<std::string>{std::string(32, 'N')});
    // An existing key pair is never replaced, even with bCreate false.
    ASSERT_EQ(p->GenCSR(&csr, b, false, std::string(32, 'N')), 0u);
    ReqPtr ra = ParseReq(a), rb = ParseReq(b);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(ra.get()), X509_REQ_get0_pubkey(rb.get())), 1);
}

TEST_F(SkfCsrTest, FirstHalfLayoutGivesTheSameKey) {
    Container("k", "sm2", false);
    csr_t csr;
    csr.CN = "half";
    csr.hash = HASH_SM3;
    std::string second, first;
    auto p = Bound();
    ASSERT_EQ(p->GenCSR(&csr, second, false, "k"), 0u);
    Admin("set ecc-half first");
    ASSERT_EQ(p->GenCSR(&csr, first, false, "k"), 0u);
    ReqPtr rs = ParseReq(second), rf = ParseReq(first);
    ASSERT_TRUE(rs && rf);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(rs.get()), X509_REQ_get0_pubkey(rf.get())), 1);
    EXPECT_TRUE(OpensslVerifies(first, "-vfyopt distid:1234567812345678"));
}

TEST_F(SkfCsrTest, FailuresGiveACodeAndNoRequest) {
    auto p = Bound();
    csr_t csr;
    csr.CN = "fails";
    csr.hash = HASH_SM3;
    std::string der = "unchanged";

    // No container and no permission to create one.
    EXPECT_EQ(p->GenCSR(&csr, der, false, "nosuch"), kSarFileNotExist);
    // Key pair neither exported nor generated.
    Container("empty", "", false);
    EXPECT_EQ(p->GenCSR(&csr, der, false, "empty"), kSarKeyNotFound);
    // The token's signing call fails.
    Admin("fault SKF_ECCSignData 0x0A000002");
    EXPECT_EQ(p->GenCSR(&csr, der, true, ""), 0x0A000002u);
    EXPECT_EQ(der, "unchanged");
}

// The maker PIN is a guess: presented only when set, and once refused never
// again, so a token whose user PIN differs loses one try and no more.
TEST_F(SkfCsrTest, MakerPinIsPresentedOnlyWhenSetAndNotAfterARefusal) {
    Admin("add-app dev0/pinned --user-pin 123456");
    auto p = Provider();
    ASSERT_EQ(p->Init("", "pinned", "", ""), kSarFileNotExist);  // no container yet
    ULONG left = 0;
    csr_t csr;
    csr.CN = "maker";
    csr.hash = HASH_SM3;
    std::string der;
    auto twoRequestsLeave = [&](ULONG expected) {
        EXPECT_EQ(p->GenCSR(&csr, der, true, ""), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
        EXPECT_EQ(p->GenCSR(&csr, der, true, ""), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
        ASSERT_EQ(p->UserPinTries(left), 0u);
        EXPECT_EQ(left, expected);
    };
    twoRequestsLeave(10);  // none set
    p->SetMakerPin("wrongmaker_p1");
    twoRequestsLeave(9);
    p->SetMakerPin("wrongmaker_p1");  // the same PIN again: still refused
    twoRequestsLeave(9);
    // The refusal belongs to this token's object: another one tries the PIN once.
    auto other = Provider();
    ASSERT_EQ(other->Init("", "pinned", "", ""), kSarFileNotExist);
    other->SetMakerPin("wrongmaker_p1");
    EXPECT_EQ(other->GenCSR(&csr, der, true, ""), static_cast<ULONG>(SAR_USER_NOT_LOGGED_IN));
    ASSERT_EQ(other->UserPinTries(left), 0u);
    EXPECT_EQ(left, 8u);
}

}  // namespace
