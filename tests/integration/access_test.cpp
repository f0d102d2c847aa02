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
#include "TokenPages.h"

using namespace testsupport;

// Three service runs share one marker path. The library's constructor leaves that file behind, so
// its presence tells whether the library was ever loaded, which the reply alone can't show. The
// marker has to stay absent until the last run, because nothing here deletes it.
TEST(TrustedLibraries, ALibraryInAFolderOthersCanWriteIsNeverOpened) {
    TempDir drop;  // a folder anybody may put a file in
    // An explicit chmod is not narrowed by the umask, so the folder really is writable by group
    // and others.
    chmod(drop.path().c_str(), 0777);
    const std::string lib = drop.path() + "/libdownloaded.so";
    writeFile(lib, readFile(MARKER_LIB));
    const std::string fifo = drop.path() + "/libfifo.so";
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would never
    // return; the requests below would then hang instead of being refused.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string marker = drop.path() + "/constructor-ran";

    {
        // Listed or not, a FIFO is no library: answered at once, not waited on.
        const std::string token = drop.path() + "/token";
        ASSERT_EQ(run(std::string(SOFTSKF_ADMIN) + " --dir " + token + " demo"), 0);
        // The list holds the FIFO and the software token but not the copied library, so one
        // refusal concerns a listed path and the other an unlisted one.
        Running r(R"({"tokens":{"libraries":[")" + fifo + R"(",")" SOFTSKF_LIB R"("]}})",
                  {{"SEALGATE_MARKER", marker}, {"SOFTSKF_DIR", token}});
        ASSERT_TRUE(r.started) << r.service.output();
        ASSERT_EQ(r.post("s", getProvider(SOFTSKF_LIB, 3))["code"].asInt(),
                  0);  // listed beside the FIFO
        // Elsewhere in these tests type 3 loads SKF libraries and type 4 PKCS#11 modules; both
        // ways in must refuse alike, with pid -1 instead of a provider number.
        for (int type : {3, 4}) {
            EXPECT_EQ(compact(r.post("s", getProvider(lib, type))),
                      R"({"code":2,"pcode":0,"pid":-1})");
            EXPECT_EQ(compact(r.post("s", getProvider(fifo, type))),
                      R"({"code":2,"pcode":0,"pid":-1})");
        }
        // The device probe names a library too.
        EXPECT_EQ(compact(r.post("s", R"({"pcode":9,"pid":0,"name":")" + lib + R"(","type":3})")),
                  R"({"dev":-1})");
        // Checked only after both provider types and the device probe have named the library, so
        // it covers all three requests.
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
    // 0755 takes write permission from group and others. The folder's mode is the only thing that
    // changes between the previous run and the next one.
    chmod(drop.path().c_str(), 0755);
    {
        Running r(R"({"tokens":{"libraries":[")" + lib + R"("]}})", {{"SEALGATE_MARKER", marker}});
        ASSERT_TRUE(r.started) << r.service.output();
        // The code is 2 here as well, since the opened library is no token; only the marker
        // checked next separates opened from refused.
        EXPECT_EQ(r.post("s", getProvider(lib, 3))["code"].asInt(), 2);
        EXPECT_EQ(access(marker.c_str(), F_OK), 0) << r.service.output();
    }
}

TEST(PinEntry, NoSignatureGuessesAPinAndSetPinLogsIn) {
    PinToken token;
    Running r("{}", {{"SOFTSKF_DIR", token.dir()}});
    ASSERT_TRUE(r.started) << r.service.output();
    selectFirst(r, "p");
    // Twenty attempts against a PIN with ten tries: if each signature spent a try, the PIN would
    // be used up halfway through and the count below could not still be 10.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(r.post("p", kSign)["code"].asUInt(), kNotLoggedIn) << i;
    EXPECT_EQ(token.triesLeft(), 10);

    // Without a selection, as before.
    EXPECT_EQ(compact(r.post("q", R"({"ccode":5,"pid":0,"pin":"123456"})")),
              R"({"ccode":5,"code":-2,"pid":0})");
    // 167772196 is 0x0A000024, the value of kPinIncorrect, and retry 9 is the ten tries less this
    // one.
    EXPECT_EQ(compact(r.post("p", R"({"ccode":5,"pid":0,"pin":"654321"})")),
              R"({"ccode":5,"code":167772196,"pid":0,"retry":9})");
    EXPECT_EQ(compact(r.post("p", R"({"ccode":5,"pid":0,"pin":"123456"})")),
              R"({"ccode":5,"code":0,"pid":0})");
    // The same request that failed twenty times above now signs, so the login made by the PIN
    // command carries over to later commands of session p.
    Json::Value signedData = r.post("p", kSign);
    ASSERT_EQ(signedData["code"].asInt(), 0) << signedData;
    EXPECT_TRUE(
        oracle::cmsVerify(r.dir.path(), unbase64(signedData["signed"].asString()), kMsg, false));
    // The wrong PIN had left 9; the successful login put the count back to 10, and signing took
    // nothing from it.
    EXPECT_EQ(token.triesLeft(), 10);
    // The PIN went nowhere but the token.
    EXPECT_EQ(r.service.output().find("123456"), std::string::npos) << r.service.output();
}

TEST(PinEntry, TheDialogNamesOriginAndCertificateAndCancelCostsNothing) {
    PinToken token;
    TempDir scratch;
    const std::string shown = scratch.path("shown");
    {
        // No FAKE_PINENTRY_PIN is set, so the fake dialog hands over no PIN and counts as
        // cancelled; the log file keeps the pinentry commands it was sent.
        Running r(fakePinentry(), {{"SOFTSKF_DIR", token.dir()}, {"FAKE_PINENTRY_LOG", shown}});
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "p", "https://bank.example");
        // A cancelled dialog gives the token's own not-logged-in code, not the wrong-PIN one, and
        // the count stays at 10.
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
    // The order matters: the wrong PIN takes the count from 10 to 9, so the right one starts from
    // 9 and its 10 shows that a login resets the count. The other way round, that reset would go
    // untested.
    struct Case {
        const char* pin;
        unsigned code;
        int triesAfter;
    } cases[] = {{"000000", kPinIncorrect, 9}, {"123456", 0, 10}};
    for (const Case& c : cases) {
        // A new service for each case starts without a login, while the token's directory, and
        // with it the count of tries, carries over.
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

#ifdef SOFTHSM2_MODULE
// Key generation on a PKCS#11 token whose objects are private: the token says
// "not logged in", the PIN comes from the dialog, and the request is made.
TEST(PinEntry, Pkcs11KeyGenerationAfterLoginOnSoftHsm) {
    TempDir dir;
    // The configuration below names this folder as the token store, so it is created before the
    // token is initialised.
    std::filesystem::create_directory(dir.path() + "/tokens");
    const std::string conf = dir.path() + "/softhsm2.conf";
    writeFile(conf,
              "directories.tokendir = " + dir.path() + "/tokens\nobjectstore.backend = file\n");
    // The utility and the service get the same configuration file and so see the same token; 2468
    // is the user PIN that the dialog supplies later.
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
        // 257 is 0x101, PKCS#11's CKR_USER_NOT_LOGGED_IN; the SKF tests above expect 0x0A00002D
        // for the same state.
        EXPECT_EQ(compact(r.post("k", csr)), R"({"code":257,"csr":"","pcode":1,"pid":0})");
    }
    // A fresh service on the same token, so the provider has to be loaded and the certificates
    // listed again before the key request.
    Running r(fakePinentry(), {{"SOFTHSM2_CONF", conf}, {"FAKE_PINENTRY_PIN", "2468"}});
    ASSERT_TRUE(r.started) << r.service.output();
    ASSERT_EQ(r.post("k", getProvider(module, 4))["code"].asInt(), 0) << r.service.output();
    r.post("k", listCerts(0));
    Json::Value reply = r.post("k", csr);
    ASSERT_EQ(reply["code"].asInt(), 0) << reply << r.service.output();
    // The request is checked outside the service: openssl parses the DER and tests its signature
    // with the public key it carries, and the subject must show the requested CN.
    writeFile(dir.path() + "/req.der", unbase64(reply["csr"].asString()));
    std::string out;
    EXPECT_EQ(
        run("openssl req -inform DER -in " + dir.path() + "/req.der -noout -verify -subject", &out),
        0)
        << out;
    EXPECT_NE(out.find("Generated After Login"), std::string::npos) << out;
}
#endif
