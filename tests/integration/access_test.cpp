// Who may use a token, through the real service: which token libraries are
// opened, how a PIN reaches the token, and which web origins are asked about.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <filesystem>
#include <regex>

#include "Command.h"
#include "Crypto.h"
#include "JsonText.h"
#include "Oracles.h"
#include "PageCommands.h"
#include "Service.h"
#include "SoftToken.h"

using namespace testsupport;

namespace {
// A service on one port with the test settings and `patch` merged in.
struct Running : RunningService {
    explicit Running(const std::string& patch = "{}",
                     const std::map<std::string, std::string>& env = {}) {
        start(patch, env, 5000);
    }
};

const std::string kMsg = "signed after a login";
const std::string kSign = sign(0, kMsg, 0);
const unsigned kNotLoggedIn = 0x0A00002D, kPinIncorrect = 0x0A000024;

// A software token whose application has the user PIN 123456 (10 tries) and
// one RSA signing certificate.
struct PinToken : SoftToken {
    PinToken() {
        script(
            "init\nadd-device dev0\nadd-app dev0/app0 --user-pin 123456 --admin-pin 87654321\n"
            "add-container dev0/app0/c1\ngen-key dev0/app0/c1 rsa2048\n"
            "issue-cert dev0/app0/c1 --cn \"PIN Signer\"\n");
    }
    // The user PIN's tries left, as softskf-admin lists them.
    int triesLeft() const {
        std::string out = admin("list").out;
        std::smatch m;
        return std::regex_search(out, m, std::regex("user PIN set, (\\d+) of")) ? std::stoi(m[1])
                                                                                : -1;
    }
};

// Loads the software token in session `id` and selects its first certificate.
void selectFirst(Running& r, const std::string& id, const std::string& origin = "") {
    ASSERT_EQ(r.post(id, getProvider(SOFTSKF_LIB, 3), origin)["code"].asInt(), 0)
        << r.service.output();
    ASSERT_GE(r.post(id, listCerts(0), origin)["certnumber"].asInt(), 1);
    ASSERT_EQ(r.post(id, selectCert(0, 1, 0), origin)["code"].asInt(), 0);
}

std::string fakePinentry(const std::string& extra = "") {
    return R"({"pin":{"program":")" FAKE_PINENTRY R"("})" + extra + "}";
}
}  // namespace

TEST(TrustedLibraries, ALibraryInAFolderOthersCanWriteIsNeverOpened) {
    TempDir drop;  // a folder anybody may put a file in
    chmod(drop.path().c_str(), 0777);
    const std::string lib = drop.path() + "/libdownloaded.so";
    writeFile(lib, readFile(MARKER_LIB));
    const std::string fifo = drop.path() + "/libfifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string marker = drop.path() + "/constructor-ran";

    {
        // Listed or not, a FIFO is no library: answered at once, not waited on.
        const std::string token = drop.path() + "/token";
        ASSERT_EQ(run(std::string(SOFTSKF_ADMIN) + " --dir " + token + " demo"), 0);
        Running r(R"({"tokens":{"libraries":[")" + fifo + R"(",")" SOFTSKF_LIB R"("]}})",
                  {{"SEALGATE_MARKER", marker}, {"SOFTSKF_DIR", token}});
        ASSERT_TRUE(r.started) << r.service.output();
        ASSERT_EQ(r.post("s", getProvider(SOFTSKF_LIB, 3))["code"].asInt(),
                  0);  // listed beside the FIFO
        for (int type : {3, 4}) {
            EXPECT_EQ(compact(r.post("s", getProvider(lib, type))),
                      R"({"code":2,"pcode":0,"pid":-1})");
            EXPECT_EQ(compact(r.post("s", getProvider(fifo, type))),
                      R"({"code":2,"pcode":0,"pid":-1})");
        }
        // The device probe names a library too.
        EXPECT_EQ(compact(r.post("s", R"({"pcode":9,"pid":0,"name":")" + lib + R"(","type":3})")),
                  R"({"dev":-1})");
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the refused library's constructor ran";
        const std::string log = r.service.output();
        EXPECT_NE(log.find("token library " + lib + " refused: "), std::string::npos) << log;
        EXPECT_NE(log.find("token library " + fifo + " refused: not a regular file"),
                  std::string::npos)
            << log;
    }
    {
        // Listed, it is still refused while others can write its folder; once
        // they cannot, it is opened (and is no token).
        Running r(R"({"tokens":{"libraries":[")" + lib + R"("]}})", {{"SEALGATE_MARKER", marker}});
        ASSERT_TRUE(r.started) << r.service.output();
        EXPECT_EQ(r.post("s", getProvider(lib, 3))["code"].asInt(), 2);
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the refused library's constructor ran";
    }
    chmod(drop.path().c_str(), 0755);
    {
        Running r(R"({"tokens":{"libraries":[")" + lib + R"("]}})", {{"SEALGATE_MARKER", marker}});
        ASSERT_TRUE(r.started) << r.service.output();
        EXPECT_EQ(r.post("s", getProvider(lib, 3))["code"].asInt(), 2);
        EXPECT_EQ(access(marker.c_str(), F_OK), 0) << r.service.output();
    }
}

TEST(PinEntry, NoSignatureGuessesAPinAndSetPinLogsIn) {
    PinToken token;
    Running r("{}", {{"SOFTSKF_DIR", token.dir()}});
    ASSERT_TRUE(r.started) << r.service.output();
    selectFirst(r, "p");
    for (int i = 0; i < 20; ++i) ASSERT_EQ(r.post("p", kSign)["code"].asUInt(), kNotLoggedIn) << i;
    EXPECT_EQ(token.triesLeft(), 10);

    // Without a selection, as before.
    EXPECT_EQ(compact(r.post("q", R"({"ccode":5,"pid":0,"pin":"123456"})")),
              R"({"ccode":5,"code":-2,"pid":0})");
    EXPECT_EQ(compact(r.post("p", R"({"ccode":5,"pid":0,"pin":"654321"})")),
              R"({"ccode":5,"code":167772196,"pid":0,"retry":9})");
    EXPECT_EQ(compact(r.post("p", R"({"ccode":5,"pid":0,"pin":"123456"})")),
              R"({"ccode":5,"code":0,"pid":0})");
    Json::Value signedData = r.post("p", kSign);
    ASSERT_EQ(signedData["code"].asInt(), 0) << signedData;
    EXPECT_TRUE(
        oracle::cmsVerify(r.dir.path(), unbase64(signedData["signed"].asString()), kMsg, false));
    EXPECT_EQ(token.triesLeft(), 10);
    // The PIN went nowhere but the token.
    EXPECT_EQ(r.service.output().find("123456"), std::string::npos) << r.service.output();
}

TEST(PinEntry, TheDialogNamesOriginAndCertificateAndCancelCostsNothing) {
    PinToken token;
    TempDir scratch;
    const std::string shown = scratch.path("shown");
    {
        Running r(fakePinentry(), {{"SOFTSKF_DIR", token.dir()}, {"FAKE_PINENTRY_LOG", shown}});
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "p", "https://bank.example");
        EXPECT_EQ(r.post("p", kSign, "https://bank.example")["code"].asUInt(), kNotLoggedIn);
        EXPECT_EQ(token.triesLeft(), 10);
        const std::string dialog = readFile(shown);
        EXPECT_NE(
            dialog.find(
                "SETDESC The web page https://bank.example wants to use the key of \"PIN Signer\""),
            std::string::npos)
            << dialog;
        EXPECT_NE(dialog.find("(10 tries left)"), std::string::npos) << dialog;
        EXPECT_NE(dialog.find("GETPIN"), std::string::npos) << dialog;
    }
    struct Case {
        const char* pin;
        unsigned code;
        int triesAfter;
    } cases[] = {{"000000", kPinIncorrect, 9}, {"123456", 0, 10}};
    for (const Case& c : cases) {
        Running r(fakePinentry(), {{"SOFTSKF_DIR", token.dir()}, {"FAKE_PINENTRY_PIN", c.pin}});
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "p");
        Json::Value reply = r.post("p", kSign);
        EXPECT_EQ(reply["code"].asUInt(), c.code) << c.pin << reply;
        EXPECT_EQ(token.triesLeft(), c.triesAfter) << c.pin;
        if (c.code == 0) {
            EXPECT_TRUE(
                oracle::cmsVerify(r.dir.path(), unbase64(reply["signed"].asString()), kMsg, false));
            // The login holds: the next signature asks nobody.
            EXPECT_EQ(r.post("p", kSign)["code"].asInt(), 0);
        }
    }
}

// Consent per origin, on the demo token (whose empty PIN is presented).
struct ConsentCase : ::testing::Test {
    SoftToken softToken;
    TempDir scratch;
    std::string token = softToken.dir();
    std::string shown = scratch.path("shown");
    void SetUp() override { ASSERT_EQ(softToken.demo().status, 0); }
    std::string patch(const std::string& origins = "[]") {
        return R"({"access":{"ask":true,"origins":)" + origins +
               R"(},"pin":{"program":")" FAKE_PINENTRY R"(","present_empty":true}})";
    }
    std::map<std::string, std::string> env(const std::string& button) {
        return {{"SOFTSKF_DIR", token},
                {"FAKE_PINENTRY_LOG", shown},
                {"FAKE_PINENTRY_CONFIRM", button}};
    }
};

TEST_F(ConsentCase, DenyAllowOnceAndAlwaysAllow) {
    const std::string bank = "https://bank.example";
    std::string allowedFile;
    {
        Running r(patch(), env("cancel"));
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "c", bank);
        // Listing asks nobody; signing asks and is denied.
        EXPECT_EQ(readFile(shown), "");
        EXPECT_EQ(compact(r.post("c", kSign, bank)),
                  R"({"ccode":1,"code":-1,"pid":0,"signed":""})");
        const std::string dialog = readFile(shown);
        EXPECT_NE(dialog.find("SETDESC The web page " + bank +
                              " wants to sign data with the certificate"),
                  std::string::npos)
            << dialog;
        for (const char* button :
             {"SETOK Allow once", "SETNOTOK Always allow", "SETCANCEL Deny", "CONFIRM"})
            EXPECT_NE(dialog.find(button), std::string::npos) << button << "\n" << dialog;
        EXPECT_NE(r.service.output().find(bank + " refused: the person denied it"),
                  std::string::npos);
        // Key generation and setPin are asked about too.
        EXPECT_EQ(r.post("c", R"({"pcode":1,"pid":0,"csrinfo":{"CN":"x","hash":6}})", bank)["code"]
                      .asInt(),
                  -1);
        EXPECT_EQ(r.post("c", R"({"ccode":5,"pid":0,"pin":""})", bank)["code"].asInt(), -1);
        allowedFile = std::filesystem::path(r.config).parent_path() / "allowed-origins";
        EXPECT_FALSE(std::filesystem::exists(allowedFile));
    }
    {
        Running r(patch(), env("ok"));
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "c", bank);
        EXPECT_EQ(r.post("c", kSign, bank)["code"].asInt(), 0);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(r.config).parent_path() /
                                             "allowed-origins"));
    }
    {
        Running r(patch(), env("notok"));
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "c", bank);
        EXPECT_EQ(r.post("c", kSign, bank)["code"].asInt(), 0);
        const auto file = std::filesystem::path(r.config).parent_path() / "allowed-origins";
        EXPECT_EQ(readFile(file), bank + "\n");
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Remembered: the next signature asks nobody.
        std::filesystem::remove(shown);
        EXPECT_EQ(r.post("c", kSign, bank)["code"].asInt(), 0);
        EXPECT_FALSE(std::filesystem::exists(shown));
        // "null" (no origin at all) is asked about, and never offered for good.
        EXPECT_EQ(r.post("c", kSign)["code"].asInt(), 0);
        EXPECT_EQ(readFile(shown).find("SETNOTOK"), std::string::npos);
        EXPECT_EQ(readFile(file), bank + "\n");
    }
}

TEST_F(ConsentCase, ListedOriginsPassAndNoDialogMeansRefusal) {
    Running r(patch(R"(["https://*.example.cn"])"), env("cancel"));
    ASSERT_TRUE(r.started) << r.service.output();
    selectFirst(r, "c", "https://pay.example.cn");
    EXPECT_EQ(r.post("c", kSign, "https://pay.example.cn")["code"].asInt(), 0);
    EXPECT_FALSE(std::filesystem::exists(shown));
    for (const char* other : {"https://example.cn.evil.example", "http://pay.example.cn",
                              "https://pay.example.cn:8443"})
        EXPECT_EQ(r.post("c", kSign, other)["code"].asInt(), -1) << other;

    Running silent(R"({"access":{"ask":true},"pin":{"program":"","present_empty":true}})",
                   env("ok"));
    ASSERT_TRUE(silent.started) << silent.service.output();
    selectFirst(silent, "c", "https://bank.example");
    EXPECT_EQ(silent.post("c", kSign, "https://bank.example")["code"].asInt(), -1);
    EXPECT_NE(silent.service.output().find(
                  "https://bank.example refused: it is not allowed and pin.program is empty"),
              std::string::npos)
        << silent.service.output();
}

#ifdef SOFTHSM2_MODULE
// Key generation on a PKCS#11 token whose objects are private: the token says
// "not logged in", the PIN comes from the dialog, and the request is made.
TEST(PinEntry, Pkcs11KeyGenerationAfterLoginOnSoftHsm) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() + "/tokens");
    const std::string conf = dir.path() + "/softhsm2.conf";
    writeFile(conf,
              "directories.tokendir = " + dir.path() + "/tokens\nobjectstore.backend = file\n");
    ASSERT_EQ(
        run("SOFTHSM2_CONF=" + conf +
            " " SOFTHSM2_UTIL " --init-token --free --label access --so-pin 12345678 --pin 2468"),
        0);
    const std::string module = SOFTHSM2_MODULE;
    const std::string csr =
        R"({"pcode":1,"pid":0,"csrinfo":{"CN":"Generated After Login","hash":7}})";
    {
        // Cancelled: the module's own code, and no key pair.
        Running r(fakePinentry(), {{"SOFTHSM2_CONF", conf}});
        ASSERT_TRUE(r.started) << r.service.output();
        ASSERT_EQ(r.post("k", getProvider(module, 4))["code"].asInt(), 0) << r.service.output();
        r.post("k", listCerts(0));  // opens the token session
        EXPECT_EQ(compact(r.post("k", csr)), R"({"code":257,"csr":"","pcode":1,"pid":0})");
    }
    Running r(fakePinentry(), {{"SOFTHSM2_CONF", conf}, {"FAKE_PINENTRY_PIN", "2468"}});
    ASSERT_TRUE(r.started) << r.service.output();
    ASSERT_EQ(r.post("k", getProvider(module, 4))["code"].asInt(), 0) << r.service.output();
    r.post("k", listCerts(0));
    Json::Value reply = r.post("k", csr);
    ASSERT_EQ(reply["code"].asInt(), 0) << reply << r.service.output();
    writeFile(dir.path() + "/req.der", unbase64(reply["csr"].asString()));
    std::string out;
    EXPECT_EQ(
        run("openssl req -inform DER -in " + dir.path() + "/req.der -noout -verify -subject", &out),
        0)
        << out;
    EXPECT_NE(out.find("Generated After Login"), std::string::npos) << out;
}
#endif
