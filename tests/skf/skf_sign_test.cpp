// The nine signing calls, each checked by OpenSSL against the certificate
// the software token holds: SM2 with the default identity, RSA as
// PKCS #1 v1.5.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "codec/HexCode.h"
#include "skf_codes.h"
#include "softskf_fixture.h"

namespace {

// Plain SM3 of the message alone, without the identity and key prefix Z that a standard SM2
// signature hashes first.
std::string Sm3(const std::string& m) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(m.data(), m.size(), md, &n, EVP_sm3(), nullptr);
    return std::string(reinterpret_cast<char*>(md), 32);
}

// Provisions one SM2 container with a signing and an encryption pair, one RSA container with a
// certificate and one without. The public keys come from certificates read through the admin tool,
// not through the provider under test, so a wrong key choice in the provider shows up as a failed
// verification.
class SkfSignTest : public SoftSkfTest {
protected:
    void SetUp() override {
        // The base creates and initialises the token and its application, which the containers
        // below are added to.
        SoftSkfTest::SetUp();
        Container("sm2", "sm2", true);
        Admin("gen-key dev0/app0/sm2 sm2 --enc");
        Admin("issue-cert dev0/app0/sm2 --enc --cn enc");
        Container("rsa", "rsa1024", true);
        Container("rsa-nocert", "rsa1024", false);
        m_sm2 = testsupport::certPublicKey(TokenCert("sm2"));
        m_sm2enc = testsupport::certPublicKey(TokenCert("sm2", true));
        m_rsa = testsupport::certPublicKey(TokenCert("rsa"));
        ASSERT_TRUE(m_sm2 && m_sm2enc && m_rsa);
    }
    // Gives a provider that is ready to sign: getConnectType opens the container by name, then the
    // PIN is verified for key use. Without the first step the signing calls answer SAR_FAIL, as
    // the unbound case further down shows.
    std::unique_ptr<CSKFProvider> Bound(const char* container, const char* lib = SOFTSKF_LIB) {
        auto p = Provider(lib);
        EXPECT_EQ(p->getConnectType(container) > 0, true);
        Login(*p);
        return p;
    }
    // A raw or DER SM2 signature as DER.
    static std::string AsDer(const std::string& sig, bool der) {
        if (der) return sig;
        // Raw means r || s, 32 bytes each.
        EXPECT_EQ(sig.size(), 64u);
        return testsupport::rawToDer(sig);
    }

    // The explicit length keeps the part after the zero byte: 15 + 1 + 16 = 32 bytes. The RSA
    // wrapper test relies on this number in its expected header.
    const std::string m_msg = std::string("message to sign\0with a zero byte", 32);
    testutil::PkeyPtr m_sm2, m_sm2enc, m_rsa;
};

// Message means the token gets the message and the signature covers SM3(Z || M). SignedE means the
// test computes that value and passes it in. PlainSm3 means the signature covers SM3(M) with no Z,
// so it needs a different verification.
enum class Check { Message, SignedE, PlainSm3 };

struct Sm2Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer and
    // give calls with different parameters one shape.
    ULONG (*call)(CSKFProvider&, std::string&, const std::string&, bool);
    Check check;   // what the token signs
    bool encPair;  // signed with the encryption key pair
};

const Sm2Case kSm2Cases[] = {
    {"Sign",
     [](CSKFProvider& p, std::string& s, const std::string& m, bool d) { return p.Sign(s, m, d); },
     Check::SignedE, false},
    {"Signex",
     [](CSKFProvider& p, std::string& s, const std::string& m, bool d) {
         return p.Signex(s, m, d);
     },
     Check::SignedE, false},
    {"SignTDR",
     [](CSKFProvider& p, std::string& s, const std::string& m, bool d) {
         return p.SignTDR(s, m, d);
     },
     Check::Message, false},
    {"SignWDC1 signing pair",
     [](CSKFProvider& p, std::string& s, const std::string& m, bool d) {
         return p.SignWDC1(s, m, d, true);
     },
     Check::PlainSm3, false},
    {"SignWDC1 encryption pair",
     [](CSKFProvider& p, std::string& s, const std::string& m, bool d) {
         return p.SignWDC1(s, m, d, false);
     },
     Check::PlainSm3, true},
};

// Every SM2 variant, raw and DER, with the token writing r and s into
// either half of the blob fields.
TEST_F(SkfSignTest, Sm2VariantsVerifyWithOpenSsl) {
    for (const char* half : {"second", "first"}) {
        // Set before the provider is created, so the whole round runs with one placement of r and
        // s.
        Admin(std::string("set ecc-half ") + half);
        auto p = Bound("sm2");
        for (const Sm2Case& c : kSm2Cases) {
            for (bool der : {false, true}) {
                SCOPED_TRACE(std::string(c.name) + (der ? " DER" : " raw") + ", half " + half);
                // The two pairs have different public keys, so signing with the wrong pair fails
                // the check below.
                EVP_PKEY* key = c.encPair ? m_sm2enc.get() : m_sm2.get();
                // Sign and Signex hand the token the pre-processed value e.
                const std::string input =
                    c.check == Check::SignedE ? testutil::Sm2E(key, m_msg) : m_msg;
                std::string sig;
                ASSERT_EQ(c.call(*p, sig, input, der), 0u);
                const std::string derSig = AsDer(sig, der);
                if (c.check == Check::PlainSm3) {
                    // The digest goes in as it is, because the message check would add Z and
                    // reject this signature.
                    EXPECT_TRUE(testutil::VerifySm2Digest(key, Sm3(m_msg), derSig));
                } else {
                    // This also covers the SignedE calls: OpenSSL derives SM3(Z || M) from the
                    // message itself and must arrive at the same e that was handed to the token.
                    EXPECT_TRUE(testutil::VerifySm2(key, m_msg, derSig));
                }
            }
        }
    }
}

TEST_F(SkfSignTest, SignFTWrapsTheSignatureInTheMakerText) {
    auto p = Bound("sm2");
    std::string sig;
    ASSERT_EQ(p->SignFT(sig, "abc", false), 0u);
    // The tag is followed by the message length in eight decimal digits, the message, then the
    // signature's hex length in eight digits. A raw signature of 64 bytes gives 128 hex
    // characters.
    const std::string head = "UD65001:00000003abc00000128";
    ASSERT_EQ(sig.size(), head.size() + 128);
    EXPECT_EQ(sig.substr(0, head.size()), head);
    const std::string hex = sig.substr(head.size());
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(
        testutil::VerifySm2(m_sm2.get(), "abc", testsupport::rawToDer(HexCode::decode(hex))));

    // A zero byte in the message is carried whole and counted.
    const std::string msg("a\0b", 3);
    ASSERT_EQ(p->SignFT(sig, msg, true), 0u);
    EXPECT_EQ(sig.substr(0, 19), std::string("UD65001:00000003a\0b", 19));
    // A DER signature varies in length, so the count is read from the text. The tag, first length
    // and 3-byte message take 8 + 8 + 3 = 19 characters, and the hex starts at 19 + 8 = 27.
    const size_t hexLen = std::stoul(sig.substr(19, 8));
    ASSERT_EQ(sig.size(), 27 + hexLen);
    EXPECT_TRUE(testutil::VerifySm2(m_sm2.get(), msg, HexCode::decode(sig.substr(27))));
}

TEST_F(SkfSignTest, SignFTWrapsEvenAFailedSignature) {
    Admin("fault SKF_ECCSignDataEx 0x0A000002");
    auto p = Bound("sm2");
    std::string sig;
    // The output is overwritten even though the call fails, with a signature length of zero, so a
    // caller has to go by the return code and not by whether the text is empty.
    EXPECT_EQ(p->SignFT(sig, "abc", false), 0x0A000002u);
    EXPECT_EQ(sig, "UD65001:00000003abc00000000");
}

// In this table alg 2 goes with SHA-1, 3 with MD5 and 4 with SHA-256, except for SignRsa, where 4
// is passed and the signature is still checked as SHA-1. wrapped marks output in the same text
// form as SignFT.
struct RsaCase {
    const char* name;
    ULONG (*call)(CSKFProvider&, std::string&, const std::string&, ULONG);
    ULONG alg;
    const char* digest;  // what OpenSSL checks the signature with
    bool wrapped;
};

const RsaCase kRsaCases[] = {
    // SKF_RSASignData on the software token hashes plain data with SHA-1.
    {"SignRsa",
     [](CSKFProvider& p, std::string& s, const std::string& m, ULONG a) {
         return p.SignRsa(s, m, true, a);
     },
     4, "SHA1", false},
    {"SignRsaTDR SHA-256",
     [](CSKFProvider& p, std::string& s, const std::string& m, ULONG a) {
         return p.SignRsaTDR(s, m, true, a);
     },
     4, "SHA256", false},
    {"SignRsaTDR MD5",
     [](CSKFProvider& p, std::string& s, const std::string& m, ULONG a) {
         return p.SignRsaTDR(s, m, true, a);
     },
     3, "MD5", false},
    {"SignRsaWDC1 SHA-1",
     [](CSKFProvider& p, std::string& s, const std::string& m, ULONG a) {
         return p.SignRsaWDC1(s, m, true, a, true);
     },
     2, "SHA1", false},
    {"SignRsaWDC1 SHA-256",
     [](CSKFProvider& p, std::string& s, const std::string& m, ULONG a) {
         return p.SignRsaWDC1(s, m, true, a, true);
     },
     4, "SHA256", false},
    {"SignRsaFT",
     [](CSKFProvider& p, std::string& s, const std::string& m, ULONG a) {
         return p.SignRsaFT(s, m, true, a);
     },
     4, "SHA256", true},
};

TEST_F(SkfSignTest, RsaVariantsVerifyWithOpenSsl) {
    auto p = Bound("rsa");
    for (const RsaCase& c : kRsaCases) {
        SCOPED_TRACE(c.name);
        std::string sig;
        ASSERT_EQ(c.call(*p, sig, m_msg, c.alg), 0u);
        if (c.wrapped) {
            // The message counts 32 bytes, and a 1024-bit signature of 128 bytes gives 256 hex
            // characters.
            const std::string head = "UD65001:00000032" + m_msg + "00000256";
            ASSERT_EQ(sig.substr(0, head.size()), head);
            // From here on sig is the bare signature, so wrapped and plain variants share the
            // checks below.
            sig = HexCode::decode(sig.substr(head.size()));
        }
        EXPECT_EQ(sig.size(), 128u);
        EXPECT_TRUE(testutil::VerifyRsa(m_rsa.get(), m_msg, sig, c.digest));
    }
}

TEST_F(SkfSignTest, SignRsaWithoutCertificateNeverSigns) {
    // Were SKF_RSASignData called, this code would come back instead.
    Admin("fault SKF_RSASignData 0x0A000002");
    auto p = Bound("rsa-nocert");
    std::string sig = "unchanged";
    // The certificate is looked for first, and its absence ends the call with its own code and
    // leaves the output alone.
    EXPECT_EQ(p->SignRsa(sig, m_msg, true, 4), kSarCertNotFound);
    EXPECT_EQ(sig, "unchanged");
}

TEST_F(SkfSignTest, MissingEntryPointsRefuseWithoutCallingTheToken) {
    std::string sig = "unchanged";
    // This library lacks only what SignWDC1 needs, so Sign with the same library still succeeds
    // and overwrites sig.
    auto noHash = Bound("sm2", SOFTSKF_NOECCSIGNHASH_LIB);
    EXPECT_EQ(noHash->SignWDC1(sig, m_msg, true, true), SAR_FAIL);
    EXPECT_EQ(noHash->Sign(sig, testutil::Sm2E(m_sm2.get(), m_msg), true), 0u);

    // Without SKF_ECCSignData every SM2 variant refuses, also those that do
    // not call it (SignFT does not even wrap then).
    auto noData = Bound("sm2", SOFTSKF_NOECCSIGNDATA_LIB);
    for (const Sm2Case& c : kSm2Cases) {
        SCOPED_TRACE(c.name);
        // Reset for each variant, since the successful Sign above has left a signature in it.
        sig = "unchanged";
        EXPECT_EQ(c.call(*noData, sig, m_msg, true), SAR_FAIL);
        EXPECT_EQ(sig, "unchanged");
    }
    EXPECT_EQ(noData->SignFT(sig, m_msg, true), SAR_FAIL);
    EXPECT_EQ(sig, "unchanged");

    // Nothing open: refused before any call.
    auto unbound = Provider();
    EXPECT_EQ(unbound->Sign(sig, m_msg, false), SAR_FAIL);
    EXPECT_EQ(unbound->SignRsa(sig, m_msg, true, 4), SAR_FAIL);
    EXPECT_EQ(sig, "unchanged");
}

// Lengths the token reports are bounded before anything is allocated or
// passed on: out of bounds is SAR_FAIL, and the same call works once the
// token reports honestly again.
TEST_F(SkfSignTest, AbsurdReportedLengthsAreRefused) {
    auto rsa = Bound("rsa");
    auto sm2 = Bound("sm2");
    std::vector<std::string> names;
    std::string out;
    // The calls capture the providers and the output, which a plain function pointer cannot do,
    // hence std::function.
    struct Case {
        const char* entry;
        const char* length;
        std::function<ULONG()> call;
    };
    // Besides huge values there are near misses: 1025, 2049 and 257 are each one above a power of
    // two. A certificate length of 0 is refused as well.
    const Case cases[] = {
        {"SKF_ExportCertificate", "0xFFFFFFFF", [&] { return rsa->ExportCert(out, true); }},
        {"SKF_ExportCertificate", "0x7FFFFFFF", [&] { return rsa->ExportCert(out, true); }},
        {"SKF_ExportCertificate", "0", [&] { return rsa->ExportCert(out, true); }},
        {"SKF_EnumContainer", "0xFFFFFFFF",
         [&] { return rsa->GetContainerNameList(rsa->GetAppHandle(), names); }},
        {"SKF_EnumDev", "0x80000000", [&] { return rsa->GetDevNameList(names); }},
        {"SKF_RSASignData", "0xFFFFFFFF", [&] { return rsa->SignRsa(out, m_msg, true, 2); }},
        {"SKF_RSASignData", "1025", [&] { return rsa->SignRsa(out, m_msg, true, 2); }},
        {"SKF_RSASignDataEx", "2049", [&] { return rsa->SignRsaTDR(out, m_msg, true, 4); }},
        {"SKF_RSASignHash", "0xFFFFFFFF",
         [&] { return rsa->SignRsaWDC1(out, m_msg, true, 4, true); }},
        {"SKF_Digest", "257", [&] { return sm2->SignWDC1(out, m_msg, true, true); }},
        {"SKF_ExportPublicKey", "4096", [&] { return sm2->Sign(out, m_msg, true); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " " + c.length);
        Admin(std::string("length ") + c.entry + " " + c.length);
        // Set again in each round because the successful call that ends a round may have replaced
        // it.
        out = "unchanged";
        EXPECT_EQ(c.call(), SAR_FAIL);
        EXPECT_EQ(out, "unchanged");
        Admin(std::string("length ") + c.entry + " off");
        // Repeating the call on the same provider shows that a refusal leaves it usable.
        EXPECT_EQ(c.call(), 0u);
    }
}

TEST_F(SkfSignTest, FailuresPassTheTokenCodeUp) {
    auto p = Bound("sm2");
    std::string sig = "unchanged";
    Admin("fault SKF_DigestInit 0x0A000003");
    EXPECT_EQ(p->SignWDC1(sig, m_msg, true, true), 0x0A000003u);
    // Cleared so that the next code can only come from the export fault.
    Admin("fault clear");
    Admin("fault SKF_ExportPublicKey 0x0A000004");
    EXPECT_EQ(p->Sign(sig, m_msg, true), 0x0A000004u);
    // The export fault is still active here. Signex gets e ready-made and succeeds, while Sign
    // stopped at the public key export.
    EXPECT_EQ(p->Signex(sig, testutil::Sm2E(m_sm2.get(), m_msg), true), 0u);  // exports nothing
    EXPECT_TRUE(testutil::VerifySm2(m_sm2.get(), m_msg, sig));
}

}  // namespace
