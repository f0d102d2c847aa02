// Detached signed data over a digest made elsewhere: signed by OpenSSL over
// the attributes we prepared, then checked by `openssl cms -verify` (RSA)
// and by our verifiers over the message and over its digest.
#include "cms/DigestSignedData.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <vector>

#include "CmsFixture.h"
#include "cms/SignedData.h"
#include "sm/sm3.h"
#include "sm/sm_oid.h"

using namespace cmstest;

namespace {

// The length is given because the text holds a zero byte, at which a plain string constant would
// end: 24 characters and the two bytes 00 01 make 26. Code that treats the message as a C string
// would lose the end of it.
const Bytes kMsg("a document of many pages\x00\x01", 26);

Bytes digestOf(const EVP_MD* md, const Bytes& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
    return Bytes(reinterpret_cast<char*>(out), len);
}

// The key pairs are shared by the suite, while each test gets a temporary folder of its own.
// initsm2internalnid runs first, before a test uses the SM numbers.
class DigestSignedDataTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        initsm2internalnid();
        rsa = new Identity(rsa_identity("RSA Signer"));
        sm2 = new Identity(sm2_identity(*rsa, "SM2 Signer", 0x5152));
    }
    static void TearDownTestSuite() {
        delete sm2;
        delete rsa;
    }
    static Identity *rsa, *sm2;
    TempDir tmp;
};
Identity *DigestSignedDataTest::rsa, *DigestSignedDataTest::sm2;

}  // namespace

TEST_F(DigestSignedDataTest, RsaVerifiesWithOpenSslAndCarriesTheCadesAttributes) {
    const std::string content = tmp.write("msg", kMsg);
    for (const EVP_MD* md : {EVP_sha1(), EVP_sha256(), EVP_sha384(), EVP_sha512()}) {
        SCOPED_TRACE(EVP_MD_get0_name(md));
        const int nid = EVP_MD_get_type(md);
        DigestSignedData builder;
        // The builder gets the digest and never the message. Prepare fixes the signed attributes,
        // ToBeSigned gives their bytes to whoever holds the key, and Finish puts the returned
        // signature into the structure. The order is binding, because the signature covers exactly
        // the attributes that Prepare made.
        ASSERT_TRUE(builder.Prepare(rsa->der, nid, digestOf(md, kMsg), 1700000000));
        EXPECT_FALSE(builder.IsSm2());
        // rsa_sign hashes its input itself, so it is given the attributes and not a digest of
        // them.
        const Bytes der = builder.Finish(rsa_sign(rsa->key.get(), md, builder.ToBeSigned()));
        ASSERT_FALSE(der.empty());

        const std::string in = tmp.write("sig.der", der);
        std::string out;
        // With -noverify openssl skips the chain of the self-signed signer certificate but still
        // checks the signature and the message digest. With -binary it leaves the content bytes as
        // they are instead of converting line ends.
        EXPECT_EQ(openssl("cms -verify -inform DER -binary -noverify -in " + in + " -content " +
                              content + " -out /dev/null",
                          &out),
                  0)
            << out;
        // The same command has to fail for another document, which proves that the success above
        // depends on the content.
        EXPECT_NE(openssl("cms -verify -inform DER -binary -noverify -in " + in + " -content " +
                              tmp.write("other", "another document") + " -out /dev/null",
                          &out),
                  0);
        ASSERT_EQ(openssl("cms -cmsout -print -inform DER -in " + in, &out), 0) << out;
        for (const char* attribute :
             {"contentType", "messageDigest", "signingTime", "id-smime-aa-signingCertificateV2"})
            EXPECT_NE(out.find(attribute), std::string::npos) << attribute;
        EXPECT_NE(out.find("Nov 14 22:13:20 2023 GMT"), std::string::npos);  // the given time

        EXPECT_EQ(PKCS7Verify(der, kMsg), 1);
        // The detached structure can be checked from the digest alone, without the document at
        // hand.
        EXPECT_EQ(PKCS7VerifyDigest(der, nid, digestOf(md, kMsg)), 1);
        EXPECT_EQ(PKCS7Verify(der, kMsg.substr(1)), 0);
        EXPECT_EQ(builder.Finish("again"), "");  // one signature per preparation
    }
}

TEST_F(DigestSignedDataTest, Sm2SignsTheAttributesWithTheSignerId) {
    Bytes digest(SM3_DIGEST_LENGTH, '\0');
    // The digest comes from the project's own SM3, while the signature below is made with
    // OpenSSL's, so the two have to agree for the verification to succeed.
    sm::sm3(kMsg.data(), kMsg.size(), reinterpret_cast<unsigned char*>(&digest[0]));
    DigestSignedData builder;
    ASSERT_TRUE(builder.Prepare(sm2->der, SM_OID_SM3, digest, 1700000000));
    EXPECT_TRUE(builder.IsSm2());
    // OpenSSL's own SM2 signs SM3(Z || attributes) with the default signer ID.
    const Bytes der = builder.Finish(sm2_sign_raw(sm2->key.get(), builder.ToBeSigned()));
    ASSERT_FALSE(der.empty());

    std::string out;
    ASSERT_EQ(openssl("asn1parse -inform DER -in " + tmp.write("sm2.der", der), &out), 0) << out;
    // asn1parse prints the name of an identifier that OpenSSL knows and the dotted number of one
    // it does not, hence the mixture of forms.
    for (const char* oid : {"1.2.156.10197.6.1.4.2.2", "1.2.156.10197.6.1.4.2.1", ":sm3", ":sm2",
                            "messageDigest", "signingTime"})
        EXPECT_NE(out.find(oid), std::string::npos) << oid;

    // Returns -1 when the structure does not parse, so that a decoding error cannot pass for the 0
    // of a rejected signature. Decoding moves p forward, so each call starts again from der.
    auto verify = [&](const Bytes& message) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
        cms::Sm2P7Ptr p7(d2i_SM2_P7(nullptr, &p, long(der.size())));
        if (!p7) return -1;
        // The verifier is given a pointer to writable bytes, so it works on a copy and the shared
        // message stays as it is.
        Bytes m = message;
        return SM2P7Verify(p7.get(), &m[0], int(m.size()));
    };
    EXPECT_EQ(verify(kMsg), 1);
    EXPECT_EQ(verify(kMsg.substr(1)), 0);
    // A signature over the bare digest instead of the attributes fails.
    DigestSignedData wrong;
    ASSERT_TRUE(wrong.Prepare(sm2->der, SM_OID_SM3, digest, 1700000000));
    // Finish does not check the signature it is given: the structure is still built and parses,
    // and the mistake shows at verification.
    const Bytes bad = wrong.Finish(sm2_sign_raw(sm2->key.get(), kMsg));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bad.data());
    cms::Sm2P7Ptr p7(d2i_SM2_P7(nullptr, &p, long(bad.size())));
    ASSERT_TRUE(p7);
    Bytes m = kMsg;
    EXPECT_EQ(SM2P7Verify(p7.get(), &m[0], int(m.size())), 0);
}

// Prepare has to match the digest length to the algorithm and the algorithm to the key. A SHA-256
// digest has 32 bytes, so 31 are refused, and so are 32 where SHA-384 needs 48. SM3 digests also
// have 32 bytes, so in the two cases with the wrong kind of key the length fits and the key is the
// reason for the refusal. The MD5 digest has its proper length too and is refused for its
// algorithm.
TEST_F(DigestSignedDataTest, RefusesDigestsThatDoNotFit) {
    const Bytes sha256 = digestOf(EVP_sha256(), kMsg);
    struct Case {
        const char* name;
        Bytes cert;
        int nid;
        Bytes digest;
    };
    const std::vector<Case> cases = {
        {"digest cut short", rsa->der, NID_sha256, sha256.substr(1)},
        {"digest of another length", rsa->der, NID_sha384, sha256},
        {"MD5 is not offered", rsa->der, NID_md5, digestOf(EVP_md5(), kMsg)},
        {"SM3 with an RSA key", rsa->der, SM_OID_SM3, sha256},
        {"SHA-256 with an SM2 key", sm2->der, NID_sha256, sha256},
        {"SM3 digest cut short", sm2->der, SM_OID_SM3, sha256.substr(2)},
        {"not a certificate", "garbage", NID_sha256, sha256},
    };
    for (const Case& c : cases) {
        DigestSignedData builder;
        EXPECT_FALSE(builder.Prepare(c.cert, c.nid, c.digest, 0)) << c.name;
        // After a refused Prepare there is nothing to complete, so Finish returns an empty string
        // whatever signature it is given.
        EXPECT_EQ(builder.Finish("signature"), "") << c.name;
    }
}
