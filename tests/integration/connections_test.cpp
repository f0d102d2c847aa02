// Many connections at once through the real binary: idle and slow peers do
// not hold up a normal request, the bound on connections, commands in the
// order their requests came in with a token's rest between its commands, the
// request log line and the status page.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "JsonText.h"
#include "PageCommands.h"
#include "Service.h"
#include "SoftToken.h"
#include "VersionReply.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {
const std::string kPostHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const std::string kRefusal = "HTTP/1.1 400 Bad Request\r\n\r\nError";
const std::string kVersionPost =
    "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 19\r\n\r\n{\"interfacetype\":1}";

// A settings file from writeSettings with members of "listen" replaced.
std::string settings(const std::string& dir, int port, int pauseMs, int timeoutMs,
                     int maxConnections) {
    std::string path = writeSettings(dir, port, 1, pauseMs, timeoutMs);
    patchSettings(path, R"({"listen":{"max_connections":)" + std::to_string(maxConnections) + "}}");
    return path;
}

// True when the service closed `fd` (end of stream or reset) within `ms`.
bool closedWithin(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET;
        // TLS records (a handshake reply) are read past.
    }
}

// Whether the service still holds `fd` open now (what it sent is read past).
bool stillOpen(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
}

long msSince(Clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}
}  // namespace

// Every kind of stalled peer at once; a normal request is still answered at
// once, and each stalled peer is closed at its own deadline.
TEST(Connections, StalledPeersDoNotHoldUpARequest) {
    TempDir dir;
    const int port = freePorts(1);
    const int timeoutMs = 10000;
    Service service;
    ASSERT_TRUE(service.start({"--config", settings(dir.path(), port, 0, timeoutMs, 64)}))
        << service.output();

    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) idle.push_back(tcpConnect(port));
    IdlePeer quiet(port, IdlePeer::kHandshake), hello(port, IdlePeer::kClientHello),
        slow(port, IdlePeer::kHandshake);
    ASSERT_TRUE(quiet.handshake());
    ASSERT_TRUE(slow.handshake());
    std::atomic<bool> stop{false};
    // A slowloris: a request that would be complete after about twenty seconds.
    std::thread trickler([&] { slow.trickle(kVersionPost.substr(0, 40), 500, stop); });

    EXPECT_EQ(post("127.0.0.1", port, R"({"interfacetype":1})"), kPostHead + versionJson());
    EXPECT_EQ(bodyOf(post("::1", port, R"({"interfacetype":1})")), versionJson());
    // No clock: the stalled peers are all still held when the replies are in,
    // so none of them held the requests up (a request that waited for them
    // would come after their deadline had closed them).
    for (int fd : idle) EXPECT_TRUE(stillOpen(fd));
    EXPECT_TRUE(stillOpen(quiet.fd()));
    EXPECT_TRUE(stillOpen(hello.fd()));
    EXPECT_TRUE(stillOpen(slow.fd()));

    // The deadline counts from the accept, also for a peer that keeps
    // sending (the bounds are generous: closing is all that is checked).
    for (int fd : idle) EXPECT_TRUE(closedWithin(fd, timeoutMs + 10000));
    EXPECT_TRUE(closedWithin(quiet.fd(), 10000));
    EXPECT_TRUE(closedWithin(hello.fd(), 10000));
    EXPECT_TRUE(closedWithin(slow.fd(), 10000));
    stop = true;
    trickler.join();
    for (int fd : idle) close(fd);
}

// Beyond listen.max_connections the oldest connection that has not finished
// its request goes; the newest and the normal request are served.
TEST(Connections, BoundOnConnectionsDropsTheOldestUnfinished) {
    TempDir dir;
    const int port = freePorts(1);
    Service service;
    ASSERT_TRUE(service.start({"--config", settings(dir.path(), port, 0, 20000, 8)}))
        << service.output();

    std::vector<int> idle;
    for (int i = 0; i < 30; ++i) idle.push_back(tcpConnect(port));
    auto start = Clock::now();
    EXPECT_EQ(post("127.0.0.1", port, R"({"interfacetype":1})"), kPostHead + versionJson());
    EXPECT_LT(msSince(start), 5000);  // far below the 20 s request timeout

    // The first ones were dropped long before their deadline; the last seven
    // (and the request's connection) fitted.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(closedWithin(idle[i], 1000)) << i;
    for (int i = 23; i < 30; ++i) EXPECT_FALSE(closedWithin(idle[i], 100)) << i;
    for (int fd : idle) close(fd);
    EXPECT_NE(
        service.output().find("connection v4 dropped: 8 connections held (listen.max_connections)"),
        std::string::npos);
}

// With listen.pause_ms a token rests after each command that reached it:
// the next command for it waits, and so do the later commands of its
// session, while a version query and another token's command go ahead.
TEST(Connections, PauseSpacesTheCommandsOfOneToken) {
    SoftToken token;
    ASSERT_EQ(token.demo().status, 0);
    TempDir dir;
    const int port = freePorts(1);
    const int pauseMs = 2000;
    Service service;
    ASSERT_TRUE(service.start({"--config", settings(dir.path(), port, pauseMs, 20000, 64)},
                              {{"SOFTSKF_DIR", token.dir()}}))
        << service.output();

    const std::string first = SOFTSKF_LIB, second = SOFTSKF_NOIMPORTECCPAIR_LIB;
    // The first token starts its rest.
    ASSERT_EQ(postCommand(port, "a", getProvider(first, 3))["code"].asInt(), 0);

    struct Sent {
        const char* name;
        std::string id, data;
    };
    const Sent sent[] = {
        {"first token, session b", "b", getProvider(first, 3)},
        {"first token, session d", "d", getProvider(first, 3)},
        {"version, session v", "v", ""},
        {"second token, session c", "c", getProvider(second, 3)},
        {"version, session d", "d", ""},
    };
    const size_t n = std::size(sent);
    std::vector<std::thread> clients;
    std::vector<Clock::time_point> answered(n);
    std::vector<Json::Value> replies(n);
    std::atomic<int> order{0};
    std::vector<int> place(n);
    for (size_t i = 0; i < n; ++i) {
        clients.emplace_back([&, i] {
            replies[i] =
                sent[i].data.empty()
                    ? parseJson(bodyOf(post("127.0.0.1", port,
                                            R"({"interfacetype":1,"id":")" + sent[i].id + "\"}")))
                    : postCommand(port, sent[i].id, sent[i].data);
            place[i] = order++;
        });
        // Each request is in before the next one starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    for (auto& t : clients) t.join();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(replies[i]["code"].asInt(), 0) << sent[i].name;
    // The version query and the second token do not wait for the first token.
    EXPECT_LT(place[2], place[0]);
    EXPECT_LT(place[3], place[0]);
    // The first token's commands come one rest apart, in the order they came in,
    // and session d's version query waits behind its command: it is answered
    // last (the log's order, since the two replies leave within a millisecond).
    EXPECT_LT(place[0], place[1]);
    const std::string log = service.output();
    EXPECT_GT(log.rfind("version, code 0"), log.rfind("pcode 0, code 0")) << log;
}

// One line per request on standard error: process, origin, command, code and
// milliseconds; refusals and the status page too; never the command's data.
TEST(Connections, OneLogLinePerRequest) {
    TempDir dir;
    const int port = freePorts(1);
    Service service;
    ASSERT_TRUE(service.start({"--config", settings(dir.path(), port, 0, 3000, 64)}))
        << service.output();

    const std::string secret = "S3cret-PIN-4711";
    auto send = [&](const std::string& host, const std::string& request) {
        exchange(host, port, {request});
    };
    send("127.0.0.1",
         "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://bank.example\r\nContent-Length: "
         "19\r\n\r\n{\"interfacetype\":1}");
    std::string setPin = R"({"id":"log","data":{"ccode":5,"pid":0,"pin":")" + secret + R"("}})";
    send("::1",
         "POST / HTTP/1.1\r\nHost: localhost\r\nOrigin: "
         "https://bank.example:8443\r\nContent-Length: " +
             std::to_string(setPin.size()) + "\r\n\r\n" + setPin);
    send("127.0.0.1",
         "GET /?jsoncallback=cb&str=" + encryptedStr(R"({"id":"log","data":{"pcode":42}})") +
             " HTTP/1.1\r\nHost: localhost\r\nReferer: https://shop.example/pay?x=" + secret +
             "\r\n\r\n");
    send("127.0.0.1", "GET /?str=x HTTP/1.1\r\nHost: localhost\r\n\r\n");
    send("127.0.0.1",
         "OPTIONS / HTTP/1.1\r\nHost: localhost\r\nOrigin: https://bank.example\r\n\r\n");
    send("127.0.0.1", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8\r\n\r\nnot json");
    send("127.0.0.1", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: abc\r\n\r\n{}");
    send("127.0.0.1", "GET / HTTP/1.1\r\nHost: localhost\r\nAccept: text/html\r\n\r\n");

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string log = service.output();
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    const char* expected[] = {
        R"(request v4 from https://bank\.example: version, code 0, \d+ ms)",
        R"(request v6 from https://bank\.example:8443: ccode 5, code -2, \d+ ms)",
        R"(request v4 from https://shop\.example: pcode 42, code -2, \d+ ms)",
        R"(request v4 from null: refused: GET without jsoncallback, \d+ ms)",
        R"(request v4 from https://bank\.example: refused: method OPTIONS, \d+ ms)",
        R"(request v4 from null: no command \(the request could not be read\), \d+ ms)",
        R"(request v4 from null: refused: Content-Length not a number that fits, \d+ ms)",
        R"(request v4 from null: status page, \d+ ms)",
    };
    for (const char* line : expected)
        EXPECT_TRUE(std::regex_search(log, std::regex(line))) << line << "\n" << log;
}

// A person who opens the address in a browser gets a status page; everything
// else that is refused stays the refusal, byte for byte.
TEST(Connections, StatusPageForABrowserOnly) {
    TempDir dir;
    const int port = freePorts(1);
    Service service;
    ASSERT_TRUE(service.start({"--config", settings(dir.path(), port, 0, 3000, 64)}))
        << service.output();

    const std::string browserAccept =
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8\r\n";
    for (const char* host : {"127.0.0.1", "::1"}) {
        std::string page =
            exchange(host, port, {"GET / HTTP/1.1\r\nHost: localhost\r\n" + browserAccept + "\r\n"})
                .reply;
        EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0),
                  0u)
            << page;
        EXPECT_EQ(headOf(page).find("Access-Control-Allow-Origin"),
                  std::string::npos);  // not for other pages
        std::string body = bodyOf(page);
        for (const std::string& part :
             {std::string("this address is used by web pages to reach your security tokens"),
              std::string("<td>2.0.0.1</td>"), "<td>" + std::to_string(port) + "</td>",
              std::string(host == std::string("::1") ? "IPv6 (::1)" : "IPv4 (127.0.0.1)")})
            EXPECT_NE(body.find(part), std::string::npos) << part;
    }

    struct Case {
        std::string request, reply;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", kRefusal},
        {"GET / HTTP/1.1\r\nHost: localhost\r\nAccept: application/json\r\n\r\n", kRefusal},
        {"GET /?str=x HTTP/1.1\r\nHost: localhost\r\n" + browserAccept + "\r\n", kRefusal},
        {"GET /?str= HTTP/1.1\r\nHost: localhost\r\n" + browserAccept + "\r\n", kRefusal},
        {"GET /?jsoncallback= HTTP/1.1\r\nHost: localhost\r\n" + browserAccept + "\r\n", kRefusal},
        {"GET /?jsoncallback=cb HTTP/1.1\r\nHost: localhost\r\n" + browserAccept + "\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\ncode: "
         "1\r\n\r\ncb()"},
        {"POST / HTTP/1.1\r\nHost: localhost\r\n" + browserAccept + "Content-Length: 0\r\n\r\n",
         kRefusal},
        {"HEAD / HTTP/1.1\r\nHost: localhost\r\n" + browserAccept + "\r\n", kRefusal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange("127.0.0.1", port, {c.request}).reply, c.reply) << c.request;
}
