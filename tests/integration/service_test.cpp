/*
 * Runs the real service as a separate process and compares its HTTP replies over TLS byte for
 * byte, on IPv4 and IPv6. The ServiceTest cases share one running service and cover request
 * parsing, encrypted GET commands, split and large bodies, and peers that stall. The ServiceStart
 * and ServiceSessions cases start their own processes, because they need a taken port, a bad
 * settings file or an untouched memory figure. Expected replies are put together from the fixed
 * heads below plus a body, so a change in any header shows up in nearly all tests.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "PageCommands.h"
#include "Service.h"
#include "VersionReply.h"

using namespace testsupport;

namespace {
// A GET reply carries the extra header "code: 1", which a POST reply lacks, so the two heads are
// not interchangeable. Neither has a Content-Length.
const std::string kGetHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\ncode: "
    "1\r\n\r\n";
const std::string kPostHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
// A refused request gets this whole reply whatever the reason, without the cross-origin header, so
// a page's script cannot read it.
const std::string kRefusal = "HTTP/1.1 400 Bad Request\r\n\r\nError";
const char* const kHosts[] = {"127.0.0.1", "::1"};

}  // namespace

// One service process serves all tests of the suite, so a test must not leave it in a state that
// another would notice.
class ServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_running = new RunningService;
        ASSERT_TRUE(s_running->start("{}", {}, 600, 5)) << s_running->service.output();
    }
    static void TearDownTestSuite() { delete s_running; }
    static int port(const std::string& host) {
        // The service reports a port for each family, so a test has to ask for the one that goes
        // with its address.
        return host == "::1" ? s_running->service.port6() : s_running->service.port4();
    }

    static RunningService* s_running;
};
RunningService* ServiceTest::s_running = nullptr;

TEST_F(ServiceTest, VersionQueryOverBothFamilies) {
    for (const char* host : kHosts) {
        Exchange ex = exchange(host, port(host),
                               {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                                "19\r\n\r\n{\"interfacetype\":1}"},
                               s_running->dir.path() + "/sealgate-ca.pem");
        EXPECT_TRUE(ex.verified) << host;  // the chain and the address check out
        EXPECT_EQ(ex.reply, kPostHead + versionJson()) << host;

        // By GET the same command travels encrypted in "str", and the JSON comes back wrapped in
        // the callback: cb({...}).
        std::string reply = get(host, port(host),
                                "/?jsoncallback=cb&str=" + encryptedStr(R"({"interfacetype":1})"));
        EXPECT_EQ(reply, kGetHead + "cb(" + versionJson() + ")") << host;
    }
}

TEST_F(ServiceTest, RepliesByteForByte) {
    struct Case {
        std::string request, reply;
    };
    const std::string p = "POST / HTTP/1.1\r\nHost: localhost\r\n";
    // The refusals cover a missing or unfit callback name, other methods, and a missing, zero,
    // non-numeric or too large length. A name may hold letters, digits, "_", "." and "$", but a
    // bracket or semicolon is refused, also when percent-encoded. Well-formed requests with
    // unusable content get a 200 instead: plain JSON in "str" gives cb(), text that is not JSON
    // gives an empty body, and an unknown pcode 42 gives code -2 with 42 echoed as pid.
    const Case cases[] = {
        {"GET /?jsoncallback=cb HTTP/1.1\r\nHost: localhost\r\n\r\n", kGetHead + "cb()"},
        {"GET /?jsoncallback=jQuery1124_17.x$ HTTP/1.1\r\nHost: localhost\r\n\r\n",
         kGetHead + "jQuery1124_17.x$()"},
        {"GET /?jsoncallback=alert(document.cookie)%3Bcb HTTP/1.1\r\nHost: localhost\r\n\r\n",
         kRefusal},
        {"GET /?jsoncallback=%3Cscript%3E&str=%7B%22interfacetype%22:1%7D HTTP/1.1\r\nHost: "
         "localhost\r\n\r\n",
         kRefusal},
        {"GET /?str=x HTTP/1.1\r\nHost: localhost\r\n\r\n", kRefusal},
        {"GET /?jsoncallback=cb&str=%7B%22interfacetype%22:1%7D HTTP/1.1\r\nHost: "
         "localhost\r\n\r\n",
         kGetHead + "cb()"},
        {"OPTIONS / HTTP/1.1\r\nHost: localhost\r\n\r\n", kRefusal},
        {"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n", kRefusal},
        {"PUT / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}", kRefusal},
        {"DELETE / HTTP/1.1\r\nHost: localhost\r\n\r\n", kRefusal},
        {"GARBAGE\r\n\r\n", kRefusal},
        {p + "Content-Length: 0\r\n\r\n", kRefusal},
        {p + "\r\n{\"interfacetype\":1}", kRefusal},
        {p + "Content-Length: 12\r\n\r\n{\"data\":{}} ", kPostHead + "{\"code\":-2}"},
        {p + "Content-Length: 23\r\n\r\n{\"data\":{\"pcode\":42}}  ",
         kPostHead + "{\"code\":-2,\"pid\":42}"},
        {p + "Content-Length: 19\r\n\r\n{\"interfacetype\":2}", kPostHead},
        {p + "Content-Length: 8\r\n\r\nnot json", kPostHead},
        {p + "Content-Length: abc\r\n\r\n{}", kRefusal},
        {p + "Content-Length: 2 \r\n\r\n{}", kPostHead + "{\"code\":-2}"},
        {p + "Content-Length: 2000000\r\n\r\n{}", kRefusal},
        // Two requests on one connection: only the first is answered.
        {p + "Content-Length: 19\r\n\r\n{\"interfacetype\":1}" + p + "Content-Length: 2\r\n\r\n{}",
         kPostHead + versionJson()},
    };
    // The request is printed on a mismatch, since the cases have no names.
    for (const auto& c : cases)
        EXPECT_EQ(exchange("127.0.0.1", port("127.0.0.1"), {c.request}).reply, c.reply)
            << c.request;
}

TEST_F(ServiceTest, EncryptedCommands) {
    const int p4 = port("127.0.0.1");
    EXPECT_EQ(get("127.0.0.1", p4,
                  "/?jsoncallback=f&str=" + encryptedStr(R"({"id":"a","data":{"pcode":42}})")),
              kGetHead + "f({\"code\":-2,\"pid\":42})");
    std::string rk48 = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL";
    // This key has 48 characters (26 + 10 + 12), so more than the minimum of 32 is accepted. "str"
    // comes before "jsoncallback" here to show that the order of the parameters does not matter.
    EXPECT_EQ(get("127.0.0.1", p4,
                  "/?str=" + encryptedStr(R"({"interfacetype":1})", rk48) + "&jsoncallback=g"),
              kGetHead + "g(" + versionJson() + ")");
    // A rankey shorter than 32 characters is not passed.
    EXPECT_EQ(get("127.0.0.1", p4,
                  "/?jsoncallback=h&str=%7B%22rankey%22:%22abc%22,%22datab%22:%22%22,%22datac%22:%"
                  "22%22%7D"),
              kGetHead + "h()");
}

TEST_F(ServiceTest, BodyInASeparateRecord) {
    // The body arrives in two pieces of 11 and 8 bytes, which make up the announced 19. The
    // service has to go on reading until it has them all, not answer at the end of the header.
    Exchange ex = exchange("127.0.0.1", port("127.0.0.1"),
                           {"POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 19\r\n\r\n",
                            "{\"interface", "type\":1}"});
    EXPECT_EQ(ex.reply, kPostHead + versionJson());
}

TEST_F(ServiceTest, LargeBodyFitsTheBuffer) {
    // JSON allows trailing blanks, so the padding changes the size and not the command. The body
    // is 1,000,019 bytes, below the 2,000,000 that RepliesByteForByte expects to be refused.
    std::string body = "{\"interfacetype\":1}" + std::string(1000000, ' ');
    EXPECT_EQ(post("127.0.0.1", port("127.0.0.1"), body), kPostHead + versionJson());
}

TEST_F(ServiceTest, BareLineFeedsAreNeverAnswered) {
    // A header ends at an empty line made with CR LF. Bare line feeds never complete it, so the
    // service keeps waiting for more.
    Exchange ex =
        exchange("127.0.0.1", port("127.0.0.1"), {"GET /?jsoncallback=cb HTTP/1.1\n\n"}, "", 5000);
    EXPECT_TRUE(ex.handshake);
    EXPECT_EQ(ex.reply, "");  // closed at the request timeout
}

TEST_F(ServiceTest, IdlePeersDoNotStallTheLoop) {
    const int p4 = port("127.0.0.1");
    // This connection stays open during the whole test, so the requests below are served while it
    // is pending.
    int silent = tcpConnect(p4);  // never even starts the handshake
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post("127.0.0.1", p4, R"({"interfacetype":1})"), kPostHead + versionJson());
    // A TLS peer that completes the handshake and then says nothing.
    Exchange quiet = exchange("127.0.0.1", p4, {}, "", 5000);
    EXPECT_TRUE(quiet.handshake);
    EXPECT_EQ(quiet.reply, "");
    // The limit covers the answered request and the wait for the quiet peer to be dropped; a loop
    // blocked on one peer would use it up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    char byte;
    // read returns 0 when the other side has closed in an orderly way; until then it blocks.
    EXPECT_EQ(read(silent, &byte, 1), 0);  // the service closed it
    close(silent);
}

TEST(ServiceStart, FallsBackToTheNextPort) {
    TempDir dir;
    int port = freePorts(3);
    // The first port is held for the whole test, so the service must move on by one. Both families
    // have to land on the same number.
    PortHolder taken(port);
    Service service;
    ASSERT_TRUE(service.start({"--config", writeSettings(dir.path(), port, 3, 0, 1000)}))
        << service.output();
    EXPECT_EQ(service.port4(), port + 1);
    EXPECT_EQ(service.port6(), port + 1);
    EXPECT_EQ(bodyOf(post("::1", port + 1, R"({"interfacetype":1})")), versionJson());
}

TEST(ServiceStart, CommandLine) {
    TempDir dir;
    Service help;
    // start reports false because the program ends by itself without serving; the exit status
    // tells success from failure.
    EXPECT_FALSE(help.start({"--help"}));
    EXPECT_EQ(help.exitStatus(), 0);
    EXPECT_NE(help.output().find("Usage: sealgate-service"), std::string::npos);
    Service version;
    EXPECT_FALSE(version.start({"--version"}));
    EXPECT_EQ(version.output(), "sealgate-service 2.0.0.1\n");
    EXPECT_EQ(version.exitStatus(), 0);

    struct Case {
        std::string content, member;
    };
    // Wrong types and values at different depths: a port given as text, a number for a passphrase,
    // a list where an object belongs. The message must name the member, as in listen.first_port.
    const Case cases[] = {
        {"", "not a JSON object"},
        {"{\"listen\":{\"first_port\":\"5376\"}}", "listen.first_port"},
        {"{\"tls\":{\"passphrase\":7}}", "tls.passphrase"},
        {"{\"request\":{\"mask\":\"00\"}}", "request.mask"},
        {"{\"listen\":[]}", "member listen"},
    };
    for (const auto& c : cases) {
        std::string path = dir.path() + "/bad.json";
        // The stream is a temporary, closed at the end of the statement, so the content is on disk
        // before the service reads it.
        std::ofstream(path) << c.content;
        Service bad;
        EXPECT_FALSE(bad.start({"--config", path}));
        EXPECT_EQ(bad.exitStatus(), 2);
        std::string out = bad.output();
        EXPECT_NE(out.find(path), std::string::npos) << out;
        EXPECT_NE(out.find(c.member), std::string::npos) << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    }
    Service missing;
    // Without --config the path comes from the environment. A file named there but absent ends the
    // start with status 2; it does not fall back to defaults.
    EXPECT_FALSE(missing.start({}, {{"SEALGATE_CONFIG", dir.path() + "/none.json"}}));
    EXPECT_EQ(missing.exitStatus(), 2);
    EXPECT_NE(missing.output().find(dir.path() + "/none.json"), std::string::npos);
}

namespace {
// Resident set of a process in KiB (VmRSS), 0 when it cannot be read.
long residentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The line reads like "VmRSS:   1234 kB". substr(6) drops the label, and stol skips the blanks
    // and stops at the unit, giving 1234.
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}
}  // namespace

// A page that makes a new session per request cannot grow the service: the
// registry keeps at most sessions.max of them (256 here).
TEST(ServiceSessions, MemoryStaysFlatOverManyUniqueSessions) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "the address sanitizer holds freed memory in quarantine; the dev build measures this";
#endif
    TempDir dir;
    int port = freePorts(1);
    ASSERT_NE(port, 0);
    Service service;
    ASSERT_TRUE(service.start({"--config", writeSettings(dir.path(), port, 1, 0, 3000)}))
        << service.output();
    auto burst = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            // The number in "id" makes each request a session of its own, and the unknown pcode
            // gets a fixed reply without a token being involved.
            std::string body =
                bodyOf(post("127.0.0.1", service.port4(),
                            R"({"id":"page-)" + std::to_string(i) + R"(","data":{"pcode":42}})"));
            ASSERT_EQ(body, R"({"code":-2,"pid":42})") << i;
        }
    };
    burst(0, 2000);  // past the bound, allocator and TLS caches warm
    const long before = residentKiB(service.pid());
    // 0 means the figure could not be read, and a difference from it would say nothing.
    ASSERT_GT(before, 0);
    burst(2000, 20000);
    const long after = residentKiB(service.pid());
    // Unbounded, 18,000 sessions would add well over 5 MiB.
    EXPECT_LT(after - before, 1024) << before << " KiB -> " << after << " KiB";
}
