// The SKF back end on the software token, loaded from an open file as the
// service loads a maker's library. Signatures are checked with OpenSSL
// against the certificates the token's admin tool exports.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "codec/SecretText.h"
#include "softskf_fixture.h"
#include "token/TokenBackend.h"

namespace {

// The DER DigestInfo of SHA-384 over `msg`, as a caller prepares it.
std::string Sha384DigestInfo(const std::string& msg) {
    unsigned char md[48];
    unsigned int n = 0;
    EVP_Digest(msg.data(), msg.size(), md, &n, EVP_sha384(), nullptr);
    static const unsigned char prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x02, 0x05, 0x00, 0x04, 0x30};
    return std::string(reinterpret_cast<const char*>(prefix), sizeof prefix) +
           std::string(reinterpret_cast<char*>(md), n);
}

class SkfBackendTest : public SoftSkfTest {
protected:
    void SetUp() override {
        SoftSkfTest::SetUp();
        Container("rsa", "rsa2048", true);
        Container("nocert", "sm2", false);
        Container("sm2", "sm2", true);
        Container("empty", "", false);
    }
    std::unique_ptr<TokenBackend> Open() {
        TokenResult rv;
        auto backend = OpenTokenBackend(kTokenSkf, LibraryFile::OpenPath(SOFTSKF_LIB), rv);
        EXPECT_TRUE(rv.ok()) << std::hex << rv.code;
        return backend;
    }
    static TokenObjectRef Ref(const std::string& container) {
        TokenObjectRef ref;
        ref.container = container;
        return ref;
    }
    static void LogIn(TokenBackend& b) {
        SecretText empty;
        int32_t tries = 0;
        ASSERT_TRUE(b.Login(empty, tries).ok());
    }
    const std::string m_msg = std::string("message to sign\0with a zero byte", 32) + "!";
};

TEST_F(SkfBackendTest, ListsTheSigningCertificatesByContainer) {
    auto b = Open();
    ASSERT_TRUE(b);
    std::vector<TokenCertificate> certs;
    ASSERT_TRUE(b->ListCertificates(certs).ok());
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(certs[0].ref.container, "rsa");
    EXPECT_EQ(certs[0].der, TokenCert("rsa"));
    EXPECT_EQ(certs[1].ref.container, "sm2");
    EXPECT_EQ(certs[1].der, TokenCert("sm2"));

    // A certificate read later comes from the container named, whatever
    // container the back end has open.
    std::string der;
    ASSERT_TRUE(b->ReadCertificate(Ref("rsa"), true, der).ok());
    EXPECT_EQ(der, TokenCert("rsa"));
    EXPECT_EQ(b->ReadCertificate(Ref("nocert"), true, der).status, TokenStatus::Failed);
    EXPECT_EQ(der, TokenCert("rsa"));  // untouched on failure
}

TEST_F(SkfBackendTest, KeyUseWantsALoginThatHoldsForTheToken) {
    auto b = Open();
    TokenSignRequest request;
    request.object = Ref("sm2");
    request.message = m_msg;
    request.digest = HASH_SM3;
    TokenSignature sig;
    const TokenResult before = b->Sign(request, sig);
    EXPECT_EQ(before.status, TokenStatus::NotLoggedIn);
    EXPECT_EQ(before.code, b->NotLoggedInCode());
    EXPECT_TRUE(sig.signature.empty());

    Admin("set-pin dev0/app0 user 123456 --max-retries 5");
    SecretText wrong;
    wrong.assign("000000", 6);
    int32_t tries = -1;
    const TokenResult refused = b->Login(wrong, tries);
    EXPECT_EQ(refused.status, TokenStatus::PinIncorrect);
    EXPECT_EQ(refused.code, b->PinIncorrectCode());
    EXPECT_EQ(tries, 4);
    TokenLoginState state;
    ASSERT_TRUE(b->LoginState(state).ok());
    EXPECT_FALSE(state.loggedIn);
    EXPECT_EQ(state.triesLeft, 4);

    SecretText pin;
    pin.assign("123456", 6);
    ASSERT_TRUE(b->Login(pin, tries).ok());
    ASSERT_TRUE(b->LoginState(state).ok());
    EXPECT_TRUE(state.loggedIn);
    // The login holds for both containers, in either order.
    for (const char* container : {"sm2", "rsa", "sm2"}) {
        request.object = Ref(container);
        request.digest = std::string(container) == "sm2" ? HASH_SM3 : HASH_SHA256;
        EXPECT_TRUE(b->Sign(request, sig).ok()) << container;
    }
}

struct SignCase {
    const char* container;
    int digest;
    MakerCall maker;
    bool plain;
};

// Each signing call the flags choose: a plain signature verifies with the
// certificate handed back; a maker's own output is marked as such.
TEST_F(SkfBackendTest, SignsInEachFormWithTheCertificateOfTheSigner) {
    Admin("set rsa-digest sha256");
    auto b = Open();
    LogIn(*b);
    const SignCase cases[] = {
        {"sm2", HASH_SM3, MakerCall::Standard, true},    {"sm2", HASH_SM3, MakerCall::TDR, true},
        {"sm2", HASH_SM3, MakerCall::WDC1, false},       {"sm2", HASH_SM3, MakerCall::FT, false},
        {"rsa", HASH_SHA256, MakerCall::Standard, true}, {"rsa", HASH_SHA256, MakerCall::Ex, true},
        {"rsa", HASH_SHA1, MakerCall::TDR, true},        {"rsa", HASH_SHA256, MakerCall::FT, false},
    };
    for (const SignCase& c : cases) {
        SCOPED_TRACE(std::string(c.container) + " maker " + std::to_string(int(c.maker)));
        TokenSignRequest request;
        request.object = Ref(c.container);
        request.message = m_msg;
        request.digest = c.digest;
        request.maker = c.maker;
        TokenSignature sig;
        ASSERT_TRUE(b->Sign(request, sig).ok());
        EXPECT_EQ(sig.plain, c.plain);
        EXPECT_EQ(sig.container, c.container);
        EXPECT_EQ(sig.certificate, TokenCert(c.container));
        if (!c.plain) continue;
        auto key = testsupport::certPublicKey(sig.certificate);
        if (c.digest == HASH_SM3)
            EXPECT_TRUE(
                testutil::VerifySm2(key.get(), m_msg, testsupport::rawToDer(sig.signature)));
        else
            EXPECT_TRUE(testutil::VerifyRsa(key.get(), m_msg, sig.signature,
                                            c.digest == HASH_SHA1 ? "SHA1" : "SHA256"));
    }
}

// What a signature would ask the token each time is learnt once: the
// container's type from the listing, that the key pair is there, the
// length of an RSA signature. A key replaced by a longer one meanwhile is
// still signed with, and a removal forgets it all.
TEST_F(SkfBackendTest, WhatASignatureAsksIsLearntOnce) {
    Admin("set rsa-digest sha256");
    Container("rsa1024", "rsa1024", true);
    auto b = Open();
    LogIn(*b);
    std::vector<TokenCertificate> certs;
    ASSERT_TRUE(b->ListCertificates(certs).ok());
    auto sign = [&](const char* container, int digest) {
        TokenSignRequest request;
        request.object = Ref(container);
        request.message = m_msg;
        request.digest = digest;
        TokenSignature sig;
        const TokenResult rv = b->Sign(request, sig);
        EXPECT_TRUE(rv.ok()) << container << std::hex << " 0x" << rv.code;
        return sig;
    };
    sign("sm2", HASH_SM3);
    EXPECT_EQ(sign("rsa1024", HASH_SHA256).signature.size(), 128u);

    Admin("fault SKF_GetContainerType 0x0A000001");
    Admin("fault SKF_ExportPublicKey 0x0A000001");
    auto sm2 = testsupport::certPublicKey(TokenCert("sm2"));
    EXPECT_TRUE(testutil::VerifySm2(sm2.get(), m_msg,
                                    testsupport::rawToDer(sign("sm2", HASH_SM3).signature)));
    Admin("fault clear");

    Admin("gen-key dev0/app0/rsa1024 rsa2048");
    Admin("issue-cert dev0/app0/rsa1024 --cn longer");
    ASSERT_TRUE(b->ListCertificates(certs).ok());
    const TokenSignature longer = sign("rsa1024", HASH_SHA256);
    auto rsa = testsupport::certPublicKey(TokenCert("rsa1024"));
    EXPECT_EQ(longer.certificate, TokenCert("rsa1024"));
    EXPECT_TRUE(testutil::VerifyRsa(rsa.get(), m_msg, longer.signature, "SHA256"));

    TokenSignRequest request;
    request.object = Ref("sm2");
    request.message = m_msg;
    request.digest = HASH_SM3;
    TokenSignature sig;
    Admin("set removed on");
    EXPECT_EQ(b->Sign(request, sig).status, TokenStatus::Removed);
    Admin("set removed off");
    ASSERT_TRUE(b->Reconnect().ok());
    LogIn(*b);
    Admin("fault SKF_ExportPublicKey 0x0A000010");
    EXPECT_EQ(b->Sign(request, sig).code, 0x0A000010u);  // the key pair is proven again
}

TEST_F(SkfBackendTest, SignsAPreparedDigest) {
    auto b = Open();
    LogIn(*b);
    // RSA: a SHA-384 DigestInfo, which no signing flag offers.
    TokenSignature sig;
    ASSERT_TRUE(b->SignPrepared(Ref("rsa"), Sha384DigestInfo(m_msg), sig).ok());
    auto rsa = testsupport::certPublicKey(TokenCert("rsa"));
    EXPECT_TRUE(testutil::VerifyRsa(rsa.get(), m_msg, sig.signature, "SHA384"));
    // SM2: the value e, signed as it is.
    auto sm2 = testsupport::certPublicKey(TokenCert("sm2"));
    ASSERT_TRUE(b->SignPrepared(Ref("sm2"), testutil::Sm2E(sm2.get(), m_msg), sig).ok());
    EXPECT_TRUE(testutil::VerifySm2(sm2.get(), m_msg, testsupport::rawToDer(sig.signature)));
    EXPECT_EQ(b->SignPrepared(Ref("sm2"), "short", sig).status, TokenStatus::BadInput);
    EXPECT_EQ(b->SignPrepared(Ref("empty"), Sha384DigestInfo(m_msg), sig).status,
              TokenStatus::Failed);
}

// A token pulled out answers Removed; once it is back, the object is found
// again by its name, by this back end and by a new one.
TEST_F(SkfBackendTest, ARemovedTokenIsFoundAgain) {
    auto b = Open();
    LogIn(*b);
    TokenSignRequest request;
    request.object = Ref("sm2");
    request.message = m_msg;
    request.digest = HASH_SM3;
    TokenSignature sig;
    ASSERT_TRUE(b->Sign(request, sig).ok());

    Admin("set removed on");
    const TokenResult out = b->Sign(request, sig);
    EXPECT_EQ(out.status, TokenStatus::Removed);
    EXPECT_EQ(b->Reconnect().status, TokenStatus::Removed);
    Admin("set removed off");
    EXPECT_TRUE(b->Reconnect().ok());
    LogIn(*b);
    EXPECT_TRUE(b->Sign(request, sig).ok());

    b->Close();
    auto fresh = Open();
    LogIn(*fresh);
    ASSERT_TRUE(fresh->Sign(request, sig).ok());
    EXPECT_EQ(sig.certificate, TokenCert("sm2"));
}

TEST_F(SkfBackendTest, ATokenFailureCodePassesThrough) {
    Admin("fault SKF_ECCSignData 0x0A000010");
    auto b = Open();
    LogIn(*b);
    TokenSignRequest request;
    request.object = Ref("sm2");
    request.message = m_msg;
    request.digest = HASH_SM3;
    TokenSignature sig;
    const TokenResult rv = b->Sign(request, sig);
    EXPECT_EQ(rv.status, TokenStatus::Failed);
    EXPECT_EQ(rv.code, 0x0A000010u);
    EXPECT_TRUE(sig.signature.empty() && sig.certificate.empty());
    std::string cipher;
    EXPECT_EQ(b->Encrypt(Ref("sm2"), "x", cipher).status, TokenStatus::NotSupported);
}

TEST_F(SkfBackendTest, MakesAKeyPairAndItsRequest) {
    auto b = Open();
    LogIn(*b);
    csr_t request;
    request.CN = "Dora";
    request.keySize = 1024;
    request.hash = HASH_SHA256;
    std::string der;
    ASSERT_TRUE(b->GenerateRequest(request, der).ok());
    const std::string file = m_dir.write("req.der", der);
    const testsupport::CommandResult check = testsupport::runCommand(
        std::string(OPENSSL_CLI) + " req -inform DER -in " + file + " -verify -noout -subject");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_NE(check.out.find("verify OK"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("CN = Dora"), std::string::npos) << check.out;

    // The certificate of another key is refused and nothing is written.
    TokenImport import;
    import.certificate = TokenCert("sm2");
    EXPECT_EQ(b->Import(import).status, TokenStatus::BadInput);
}

}  // namespace
