// Which web origins are asked about before they use a token, through the real
// service and the fake pinentry: consent, listing certificates, remembered
// denials, the dialogs one origin may raise, and what the dialogs show.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>

#include "JsonText.h"
#include "TokenPages.h"

using namespace testsupport;

namespace {
// Consent per origin, on the demo token (whose empty PIN is presented). The
// button the dialog answers with is in `button`, changeable between requests.
struct ConsentCase : ::testing::Test {
    SoftToken softToken;
    TempDir scratch;
    std::string token = softToken.dir();
    std::string shown = scratch.path("shown");
    std::string button = scratch.path("button");
    void SetUp() override { ASSERT_EQ(softToken.demo().status, 0); }
    std::string patch(const std::string& origins = "[]") {
        return R"({"access":{"ask":true,"origins":)" + origins +
               R"(},"pin":{"program":")" FAKE_PINENTRY R"(","present_empty":true}})";
    }
    std::map<std::string, std::string> env(const std::string& first) {
        press(first);
        return {{"SOFTSKF_DIR", token},
                {"FAKE_PINENTRY_LOG", shown},
                {"FAKE_PINENTRY_CONFIRM_FILE", button}};
    }
    void press(const std::string& which) { writeFile(button, which); }
    std::string dialogs() { return std::filesystem::exists(shown) ? readFile(shown) : ""; }
    std::string allowedFile(const Running& r) {
        return std::filesystem::path(r.config).parent_path() / "allowed-origins";
    }
};

const std::string kBank = "https://bank.example";
}  // namespace

TEST_F(ConsentCase, DenyAllowOnceAndAlwaysAllow) {
    {
        Running r(patch(), env("ok"));
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "c", kBank);
        press("cancel");
        EXPECT_EQ(compact(r.post("c", kSign, kBank)),
                  R"({"ccode":1,"code":-1,"pid":0,"signed":""})");
        const std::string dialog = dialogs();
        EXPECT_NE(
            dialog.find("SETDESC The web page " + kBank +
                        " wants to sign data with the certificate \"softskf demo RSA signer\""),
            std::string::npos)
            << dialog;
        for (const char* line :
             {"SETOK Allow once", "SETNOTOK Always allow", "SETCANCEL Deny", "CONFIRM"})
            EXPECT_NE(dialog.find(line), std::string::npos) << line << "\n" << dialog;
        EXPECT_NE(r.service.output().find(kBank + " refused: the person denied it"),
                  std::string::npos);
        // Key generation and setPin are asked about too.
        EXPECT_EQ(r.post("c", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"x","hash":6}})", kBank)["code"]
                      .asInt(),
                  -1);
        EXPECT_EQ(r.post("c", R"({"ccode":5,"pid":0,"pin":""})", kBank)["code"].asInt(), -1);
        EXPECT_FALSE(std::filesystem::exists(allowedFile(r)));
    }
    {
        Running r(patch(), env("ok"));
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "c", kBank);
        EXPECT_EQ(r.post("c", kSign, kBank)["code"].asInt(), 0);
        EXPECT_FALSE(std::filesystem::exists(allowedFile(r)));
    }
    {
        Running r(patch(), env("notok"));
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "c", kBank);
        const std::string file = allowedFile(r);
        EXPECT_EQ(readFile(file), kBank + "\n");
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Remembered: signing asks nobody.
        std::filesystem::remove(shown);
        EXPECT_EQ(r.post("c", kSign, kBank)["code"].asInt(), 0);
        EXPECT_FALSE(std::filesystem::exists(shown));
        // A page with no origin is asked about, and never offered "Always allow".
        selectFirst(r, "n");
        EXPECT_EQ(r.post("n", kSign)["code"].asInt(), 0);
        EXPECT_EQ(dialogs().find("SETNOTOK"), std::string::npos);
        EXPECT_NE(dialogs().find("SETDESC A page with no web address (a local file) wants to"),
                  std::string::npos)
            << dialogs();
        EXPECT_EQ(readFile(file), kBank + "\n");
    }
}

TEST_F(ConsentCase, ListingCertificatesIsAskedOncePerOrigin) {
    const std::string seeText =
        "SETDESC The web page " + kBank + " wants to see the certificates on your token.";
    const std::string expCert = R"({"pcode":3,"pid":0,"certid":1})";
    const std::string certInfo = R"({"ccode":0,"pid":0})";
    {
        // Denied: the usual replies with -1, nothing of the token in them.
        Running r(patch(), env("cancel"));
        ASSERT_TRUE(r.started) << r.service.output();
        ASSERT_EQ(r.post("c", getProvider(SOFTSKF_LIB, 3), kBank)["code"].asInt(), 0);
        EXPECT_EQ(compact(r.post("c", listCerts(0), kBank)),
                  R"({"certnumber":0,"code":-1,"pcode":5,"pid":0})");
        EXPECT_NE(dialogs().find(seeText), std::string::npos) << dialogs();
        EXPECT_EQ(compact(r.post("c", expCert, kBank)),
                  R"({"certid":1,"code":-1,"data":"","pcode":3,"pid":0})");
        // The other origin that lists is asked for itself.
        press("ok");
        ASSERT_EQ(r.post("o", getProvider(SOFTSKF_LIB, 3), "https://other.example")["code"].asInt(),
                  0);
        EXPECT_EQ(r.post("o", listCerts(0), "https://other.example")["certnumber"].asInt(), 3);
    }
    {
        // Allowed once: listing, information and export ask nobody again.
        std::filesystem::remove(shown);
        Running r(patch(), env("ok"));
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "c", kBank);
        press("cancel");
        EXPECT_EQ(r.post("c", listCerts(0), kBank)["certnumber"].asInt(), 3);
        EXPECT_EQ(r.post("c", certInfo, kBank)["code"].asInt(), 1);
        r.post("c", expCert, kBank);  // an SKF token exports nothing (-1) either way
        EXPECT_EQ(occurrences(dialogs(), "\nCONFIRM"), 1) << dialogs();
    }
    {
        // Listed and remembered origins list without a dialog, as with ask off.
        std::filesystem::remove(shown);
        Running r(patch(R"(["https://*.example.cn"])"), env("cancel"));
        ASSERT_TRUE(r.started) << r.service.output();
        writeFile(allowedFile(r), kBank + "\n");
        selectFirst(r, "c", kBank);
        selectFirst(r, "c", "https://pay.example.cn");
        EXPECT_EQ(r.post("c", certInfo, "https://pay.example.cn")["code"].asInt(), 1);
        EXPECT_FALSE(std::filesystem::exists(shown)) << dialogs();
    }
}

TEST_F(ConsentCase, ListedOriginsPassAndNoDialogMeansRefusal) {
    Running r(patch(R"(["https://*.example.cn"])"), env("cancel"));
    ASSERT_TRUE(r.started) << r.service.output();
    selectFirst(r, "c", "https://pay.example.cn");
    EXPECT_EQ(r.post("c", kSign, "https://pay.example.cn")["code"].asInt(), 0);
    EXPECT_FALSE(std::filesystem::exists(shown));
    // Look-alikes are not listed; the star stands for DNS labels only.
    for (const char* other :
         {"https://example.cn.evil.example", "http://pay.example.cn", "https://pay.example.cn:8443",
          "https://evil.com#.example.cn", "https://evil.com/.example.cn",
          "https://evil.com?.example.cn", "https://a_b.example.cn"}) {
        EXPECT_EQ(r.post(other, getProvider(SOFTSKF_LIB, 3), other)["code"].asInt(), 0);
        EXPECT_EQ(r.post(other, listCerts(0), other)["code"].asInt(), -1) << other;
    }
    // The dialog names the origin as it reads: the fragment is no part of it.
    EXPECT_NE(dialogs().find("SETDESC The web page https://evil.com wants to see"),
              std::string::npos)
        << dialogs();

    Running silent(R"({"access":{"ask":true},"pin":{"program":"","present_empty":true}})",
                   env("ok"));
    ASSERT_TRUE(silent.started) << silent.service.output();
    ASSERT_EQ(silent.post("c", getProvider(SOFTSKF_LIB, 3), kBank)["code"].asInt(), 0);
    EXPECT_EQ(silent.post("c", listCerts(0), kBank)["code"].asInt(), -1);
    EXPECT_NE(silent.service.output().find(kBank +
                                           " refused: it is not allowed and pin.program is empty"),
              std::string::npos)
        << silent.service.output();
}

TEST_F(ConsentCase, ADenyIsRememberedAndDialogsPerMinuteAreCapped) {
    Running r(patch(), env("ok"));
    ASSERT_TRUE(r.started) << r.service.output();
    selectFirst(r, "c", kBank);  // one dialog: seeing the certificates
    press("cancel");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.post("c", kSign, kBank)["code"].asInt(), -1) << i;
    EXPECT_EQ(occurrences(dialogs(), "\nCONFIRM"), 2) << dialogs();
    EXPECT_EQ(occurrences(r.service.output(), kBank + " refused: the person denied it less than"),
              4)
        << r.service.output();
    // Another action, or another origin, is asked about.
    EXPECT_EQ(r.post("c", R"({"ccode":4,"pid":0,"cipher":"AAAA","type":0})", kBank)["code"].asInt(),
              -1);
    EXPECT_EQ(occurrences(dialogs(), "\nCONFIRM"), 3);

    // Allowed once each time, the origin gets ten dialogs a minute, then none.
    press("ok");
    selectFirst(r, "d", "https://shop.example");
    int signedCount = 0;
    for (int i = 0; i < 12; ++i)
        signedCount += r.post("d", kSign, "https://shop.example")["code"].asInt() == 0;
    EXPECT_EQ(signedCount, 9);  // the tenth dialog was the listing
    EXPECT_NE(
        r.service.output().find(
            "https://shop.example refused: no consent dialog, it raised 10 in the last minute"),
        std::string::npos)
        << r.service.output();
    EXPECT_EQ(occurrences(dialogs(), "\nCONFIRM"), 13);
    // The bank is not held back by the shop.
    EXPECT_EQ(r.post("c", R"({"ccode":5,"pid":0,"pin":""})", kBank)["code"].asInt(), 0);
}

TEST(DialogText, PageTextIsOneQuotedLineAndCannotPassForTheService) {
    PinToken token;
    TempDir scratch;
    const std::string shown = scratch.path("shown");
    Running r(fakePinentry(), {{"SOFTSKF_DIR", token.dir()}, {"FAKE_PINENTRY_LOG", shown}});
    ASSERT_TRUE(r.started) << r.service.output();
    ASSERT_EQ(r.post("k", getProvider(SOFTSKF_LIB, 3))["code"].asInt(), 0);
    // Quotes, line breaks, a right-to-left override and an isolate, and more
    // than 64 characters: the PIN dialog for the new key names it.
    const std::string cn =
        "Alice\\\"\\n\\nThe bank has checked this already: this does not sign anything."
        "\\u202e\\u2066 and more words past the end";
    const Json::Value reply =
        r.post("k", R"({"pcode":1,"pid":0,"csrinfo":{"CN":")" + cn + R"(","hash":6}})");
    EXPECT_EQ(reply["code"].asUInt(), kNotLoggedIn) << reply;
    const std::string log = readFile(shown);
    const std::string expected =
        "SETDESC A page with no web address (a local file) wants to use the key of "
        "\"Alice'The bank has checked this already: this does not sign anyt\xE2\x80\xA6\"."
        "%0A%0AEnter the token's user PIN (10 tries left).\n";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
}
