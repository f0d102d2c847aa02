// Certificates of the open container, the enveloped encryption key pair and
// the user PIN, against the software token.
#include <gtest/gtest.h>

#include "skf_codes.h"
#include "softskf_fixture.h"

namespace {

class SkfCertTest : public SoftSkfTest {};

TEST_F(SkfCertTest, ExportNeedsAnOpenContainerAndKeepsTheOldTextOnFailure) {
    Container("enc-only", "sm2", false);
    Admin("gen-key dev0/app0/enc-only sm2 --enc");
    Admin("issue-cert dev0/app0/enc-only --enc --cn enc");
    auto p = Provider();
    std::string cert = "previous";
    EXPECT_EQ(p->ExportCert(cert, true), SAR_FAIL);  // nothing open yet
    ASSERT_EQ(p->getConnectType("enc-only"), 2);
    EXPECT_EQ(p->ExportCert(cert, true), kSarCertNotFound);
    EXPECT_EQ(cert, "previous");
    EXPECT_EQ(p->ExportCert(cert, false), 0u);
    EXPECT_EQ(cert, TokenCert("enc-only", true));
}

TEST_F(SkfCertTest, ImportedCertificatesExportAgain) {
    Container("c", "sm2", false);
    auto key = testutil::NewSm2Key();
    const std::string der = testutil::SelfSignedSm2Cert(key.get(), "imported");
    auto p = Provider();
    ASSERT_EQ(p->getConnectType("c"), 2);
    Login(*p);
    ASSERT_EQ(p->ImportCert(der, true), 0u);
    std::string out;
    EXPECT_EQ(p->ExportCert(out, true), 0u);
    EXPECT_EQ(out, der);
    EXPECT_EQ(p->ImportCert("not DER", true), kSarInData);
}

TEST_F(SkfCertTest, ImportNeedsImportEccKeyPairEvenForASigningCertificate) {
    Container("c", "sm2", false);
    auto key = testutil::NewSm2Key();
    const std::string der = testutil::SelfSignedSm2Cert(key.get(), "x");
    auto p = Provider(SOFTSKF_NOIMPORTECCPAIR_LIB);
    ASSERT_EQ(p->getConnectType("c"), 2);
    Login(*p);
    EXPECT_EQ(p->ImportCert(der, true), SAR_FAIL);
    EXPECT_EQ(p->ImportCert(der, true, "", "", 0), SAR_FAIL);
    EXPECT_EQ(TokenCert("c"), "");  // nothing written
}

TEST_F(SkfCertTest, EncryptionCertificateWaitsForItsKeyPair) {
    Container("c", "sm2", true);
    auto key = testutil::NewSm2Key();
    const std::string der = testutil::SelfSignedSm2Cert(key.get(), "enc");
    auto p = Provider();
    ASSERT_EQ(p->getConnectType("c"), 2);
    Login(*p);
    // Empty key material: the token refuses the envelope (its public key
    // matches no private key), so the certificate is not written.
    const ULONG rv = p->ImportCert(der, false, "", "", 0);
    EXPECT_NE(rv, 0u);
    EXPECT_EQ(TokenCert("c", true), "");
    // With the signing flag the key strings are not used.
    EXPECT_EQ(p->ImportCert(der, true, "junk", "junk", 0), 0u);
    EXPECT_EQ(TokenCert("c"), der);
}

// A full envelope built the way a CA sends one: a random SM4 key encrypted
// to the container's signing key, the new private key under that SM4 key.
TEST_F(SkfCertTest, ImportKeyInstallsAnEnvelopedEccKeyPair) {
    Container("c", "sm2", true);
    testutil::PkeyPtr signKey = testsupport::certPublicKey(TokenCert("c"));
    auto encKey = testutil::NewSm2Key();
    const std::string encCert = testutil::SelfSignedSm2Cert(encKey.get(), "enc");

    unsigned char sm4[16];
    for (int i = 0; i < 16; ++i) sm4[i] = static_cast<unsigned char>(i * 7 + 1);
    // SM2 encryption of the SM4 key, C1 || C3 || C2 from OpenSSL's DER form.
    std::string ct = testutil::Sm2EncryptC1C3C2(signKey.get(), std::string((char*)sm4, 16));
    ASSERT_EQ(ct.size(), 65u + 32 + 16);
    std::string key =
        ct.substr(1, 64) + ct.substr(65, 32) + std::string("\x10\0\0\0", 4) + ct.substr(97);
    const std::string prikey = testutil::Sm4EcbEncrypt(sm4, testutil::PrivateScalar(encKey.get()));
    ASSERT_EQ(prikey.size(), 32u);

    auto p = Provider();
    ASSERT_EQ(p->getConnectType("c"), 2);
    Login(*p);
    EXPECT_EQ(p->ImportCert(encCert, false, key, prikey, 0), 0u);
    EXPECT_EQ(TokenCert("c", true), encCert);
    // The installed pair signs: SignWDC1 with the encryption pair.
    std::string sig;
    ASSERT_EQ(p->SignWDC1(sig, "abc", true, false), 0u);
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest("abc", 3, md, &n, EVP_sm3(), nullptr);
    EXPECT_TRUE(testutil::VerifySm2Digest(encKey.get(), std::string((char*)md, 32), sig));
}

TEST_F(SkfCertTest, ImportKeyRefusesAnEmptyContainer) {
    Container("empty", "", false);
    auto p = Provider();
    ASSERT_EQ(p->getConnectType("empty"), 0);
    EXPECT_EQ(p->ImportKey("", "", "", 0), SAR_FAIL);
}

TEST_F(SkfCertTest, VerifyPinPresentsThePinItIsGiven) {
    Admin("add-app dev0/pinned --user-pin 123456");
    Admin("add-container dev0/pinned/c");
    auto p = Provider();
    ULONG retry = 99;
    EXPECT_EQ(p->VerifyPin(1, "", retry), SAR_FAIL);  // no application open
    ASSERT_EQ(p->Init("", "pinned", "c", ""), 0u);
    EXPECT_EQ(p->VerifyPin(1, "", retry), kSarPinIncorrect);  // the empty PIN costs a try
    EXPECT_EQ(retry, 9u);
    EXPECT_EQ(p->VerifyPin(1, "123456", retry), 0u);
    EXPECT_EQ(retry, 10u);
}

}  // namespace
