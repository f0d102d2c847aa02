// Nothing a page waits for holds up another page: a dialog left open, a slow
// token call; commands on two tokens run at the same time, and one session's
// commands keep their order. Through the real service, with the fake pinentry
// and the PKCS#11 shim told to wait until the test lets them go.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "Command.h"
#include "JsonText.h"
#include "TokenPages.h"

using namespace testsupport;

namespace {
const std::string kBank = "https://bank.example", kShop = "https://shop.example";

// A wait the fake pinentry or the PKCS#11 shim enters once armed, and leaves
// when released (see their headers for the files).
struct Hold {
    TempDir folder;
    void arm() const { writeFile(folder.path("armed"), ""); }
    // Whether the wait was entered within `seconds` (generous: only a
    // broken service takes that long).
    bool entered(int seconds = 30) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!std::filesystem::exists(folder.path("held"))) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    bool holding() const { return std::filesystem::exists(folder.path("held")); }
    void release() const { writeFile(folder.path("release"), ""); }
};

bool ready(const std::future<Json::Value>& reply) {
    return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The version query of a page that has nothing to do with the waiting one.
void expectVersion(int port) {
    Json::Value reply =
        parseJson(bodyOf(post("127.0.0.1", port, R"({"interfacetype":1,"id":"v"})")));
    EXPECT_EQ(reply["code"].asInt(), 0);
    EXPECT_FALSE(reply["data"].asString().empty());
}

// Another page loads `library` on the demo software token, selects its RSA
// certificate and signs: each step answered while the other page waits.
void expectSignature(Running& r, const std::string& library, const std::string& origin) {
    ASSERT_EQ(r.post("other", getProvider(library, 3), origin)["code"].asInt(), 0)
        << r.service.output();
    ASSERT_GE(r.post("other", listCerts(0), origin)["certnumber"].asInt(), 1);
    ASSERT_EQ(r.post("other", selectCert(0, 1, 1), origin)["code"].asInt(), 0);
    Json::Value signed_ = r.post("other", kSign, origin);
    EXPECT_EQ(signed_["code"].asInt(), 0) << compact(signed_);
    EXPECT_FALSE(signed_["signed"].asString().empty());
}
}  // namespace

// A consent dialog left open on one page: another page's version query, and
// its signature with another token library, are answered while it stays open.
TEST(Concurrency, OpenDialogHoldsUpNoOtherPage) {
    SoftToken token;
    ASSERT_EQ(token.demo().status, 0);
    Hold dialog;
    Running r(R"({"access":{"ask":true,"origins":[")" + kShop +
                  R"("]},"pin":{"program":")" FAKE_PINENTRY R"(","present_empty":true}})",
              {{"SOFTSKF_DIR", token.dir()},
               {"FAKE_PINENTRY_CONFIRM", "ok"},
               {"FAKE_PINENTRY_HOLD", dialog.folder.path()}});
    ASSERT_TRUE(r.started) << r.service.output();
    selectFirst(r, "bank", kBank);

    dialog.arm();
    auto waiting = std::async(std::launch::async, [&] { return r.post("bank", kSign, kBank); });
    ASSERT_TRUE(dialog.entered()) << r.service.output();
    expectVersion(r.port());
    expectSignature(r, SOFTSKF_NOIMPORTECCPAIR_LIB, kShop);
    EXPECT_TRUE(dialog.holding());
    EXPECT_FALSE(ready(waiting));

    dialog.release();
    Json::Value reply = waiting.get();
    EXPECT_EQ(reply["code"].asInt(), 0) << compact(reply) << r.service.output();
}

#if defined(SOFTHSM2_MODULE) && defined(LOGIN_SHIM_MODULE)
namespace {
// The service with the software token and the PKCS#11 shim in front of a
// fresh SoftHSM2 token, whose calls wait at `slow` once it is armed.
struct SlowToken : ::testing::Test {
    SoftToken token;
    Hold slow;
    TempDir hsm;
    std::unique_ptr<Running> r;
    void SetUp() override {
        ASSERT_EQ(token.demo().status, 0);
        std::filesystem::create_directory(hsm.path("tokens"));
        const std::string conf = hsm.path("softhsm2.conf");
        writeFile(conf, "directories.tokendir = " + hsm.path("tokens") +
                            "\nobjectstore.backend = file\n");
        ASSERT_EQ(
            run("SOFTHSM2_CONF=" + conf +
                " " SOFTHSM2_UTIL " --init-token --free --label slow --so-pin 12345678 --pin 2468"),
            0);
        r = std::make_unique<Running>(
            R"({"pin":{"present_empty":true}})",
            std::map<std::string, std::string>{{"SOFTSKF_DIR", token.dir()},
                                               {"SOFTHSM2_CONF", conf},
                                               {"P11SHIM_PIN", "2468"},
                                               {"P11SHIM_HOLD", slow.folder.path()}});
        ASSERT_TRUE(r->started) << r->service.output();
    }
    std::future<Json::Value> later(const std::string& id, const std::string& data) {
        return std::async(std::launch::async, [this, id, data] { return r->post(id, data); });
    }
};
}  // namespace

// A token call that hangs (here in loading the PKCS#11 module): another page's
// version query and its signature on the software token are answered
// meanwhile, and the hung call still ends well once the token answers.
TEST_F(SlowToken, HungTokenCallHoldsUpNoOtherToken) {
    slow.arm();
    auto hung = later("slow", getProvider(LOGIN_SHIM_MODULE, 4));
    ASSERT_TRUE(slow.entered()) << r->service.output();
    expectVersion(r->port());
    expectSignature(*r, SOFTSKF_LIB, "");
    EXPECT_TRUE(slow.holding());
    EXPECT_FALSE(ready(hung));

    slow.release();
    EXPECT_EQ(hung.get()["code"].asInt(), 0) << r->service.output();
}

// The session's second command, on a token that is free, waits for its
// first: in order, the provider it loads is the session's second (pid 1).
// Another session on the same library waits too (one call at a time per
// library); a session on another library does not.
TEST_F(SlowToken, OneSessionsCommandsKeepTheirOrder) {
    slow.arm();
    auto first = later("s", getProvider(LOGIN_SHIM_MODULE, 4));
    ASSERT_TRUE(slow.entered()) << r->service.output();
    auto second = later("s", getProvider(SOFTSKF_LIB, 3));
    auto sameLibrary = later("t", getProvider(LOGIN_SHIM_MODULE, 4));
    expectSignature(*r, SOFTSKF_LIB, "");
    // Not a timing check: once ready too early, these fail for good.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(ready(sameLibrary));

    slow.release();
    Json::Value one = first.get(), two = second.get();
    EXPECT_EQ(compact(one), R"({"code":0,"pcode":0,"pid":0})") << r->service.output();
    EXPECT_EQ(compact(two), R"({"code":0,"pcode":0,"pid":1})");
    EXPECT_EQ(sameLibrary.get()["code"].asInt(), 0);
}

// A page that hangs up while its command runs: the command still ends, its
// reply goes nowhere, and the session's next command is served.
TEST_F(SlowToken, ReplyForAClosedConnectionIsDropped) {
    slow.arm();
    std::thread gone([this] {
        // Gives up long before the token answers.
        exchange("127.0.0.1", r->port(),
                 {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(envelope("s", getProvider(LOGIN_SHIM_MODULE, 4)).size()) +
                  "\r\n\r\n" + envelope("s", getProvider(LOGIN_SHIM_MODULE, 4))},
                 "", 1000);
    });
    ASSERT_TRUE(slow.entered()) << r->service.output();
    gone.join();
    slow.release();
    // The command ran to its end: the session numbered its provider.
    EXPECT_EQ(compact(r->post("s", getProvider(SOFTSKF_LIB, 3))), R"({"code":0,"pcode":0,"pid":1})")
        << r->service.output();
    expectVersion(r->port());
}
#endif

#if defined(SOFTHSM2_MODULE) && defined(LOGIN_SHIM_MODULE)
// A session that holds objects of a library waits for it even when its
// command is on another library: replacing its list or selection may call
// into the first (a PKCS#11 module is called from one thread at a time).
TEST_F(SlowToken, ASessionWaitsForEveryLibraryItHolds) {
    ASSERT_EQ(r->post("both", getProvider(LOGIN_SHIM_MODULE, 4))["code"].asInt(), 0);
    ASSERT_EQ(r->post("both", getProvider(SOFTSKF_LIB, 3))["pid"].asInt(), 1);
    ASSERT_EQ(r->post("one", getProvider(LOGIN_SHIM_MODULE, 4))["code"].asInt(), 0);
    slow.arm();
    auto hung = later("one", listCerts(0));
    ASSERT_TRUE(slow.entered()) << r->service.output();
    auto waits = later("both", listCerts(1));
    expectVersion(r->port());
    EXPECT_EQ(waits.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    slow.release();
    hung.get();
    EXPECT_GE(waits.get()["certnumber"].asInt(), 1) << r->service.output();
}
#endif
