// The request's header fields as RFC 9112 reads them, through the real
// binary: names in any case, blanks around values, Content-Length once and
// plain, and a Host that names this computer; Node's fetch (which writes
// lower-case names) and curl with a hand-written header as clients.
#include <gtest/gtest.h>

#include "Command.h"
#include "PageCommands.h"
#include "Service.h"
#include "SharedService.h"
#include "VersionReply.h"

using namespace testsupport;

namespace {
const std::string kPostHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const std::string kRefusal = "HTTP/1.1 400 Bad Request\r\n\r\nError";
const std::string kVersion = R"({"interfacetype":1})";  // 19 bytes

class HttpHeaders : public SharedService<HttpHeaders> {};
}  // namespace

TEST_F(HttpHeaders, TableThroughTheService) {
    const std::string p = std::to_string(port());
    const std::string post = "POST / HTTP/1.1\r\n";
    const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
    const std::string version = kPostHead + versionJson();
    struct Case {
        std::string head, reply;
    };
    const Case cases[] = {
        // Case and whitespace.
        {host + "content-length: 19\r\n", version},
        {host + "CONTENT-LENGTH:19\r\n", version},
        {host + "Content-Length: \t19 \t\r\n", version},
        {"hOsT:   localhost  \r\nContent-Length: 19\r\n", version},
        // Duplicates.
        {host + "Content-Length: 19\r\nContent-Length: 19\r\n", kRefusal},
        {host + "Content-Length: 19\r\ncontent-length: 20\r\n", kRefusal},
        {host + "Content-Length: 19, 19\r\n", kRefusal},
        {host + host + "Content-Length: 19\r\n", kRefusal},
        // Bad lengths and framings.
        {host + "Content-Length: +19\r\n", kRefusal},
        {host + "Content-Length: 0x13\r\n", kRefusal},
        {host + "Content-Length: 19abc\r\n", kRefusal},
        {host + "Content-Length: 1 9\r\n", kRefusal},
        {host + "Content-Length:\r\n", kRefusal},
        {host + "Content-Length: 99999999999999999999\r\n", kRefusal},
        {host + "Content-Length : 19\r\n", kRefusal},
        {host + "Transfer-Encoding: chunked\r\nContent-Length: 19\r\n", kRefusal},
        // Host values.
        {"Host: [::1]:" + p + "\r\nContent-Length: 19\r\n", version},
        {"Host: LOCALHOST\r\nContent-Length: 19\r\n", version},
        {"Host: 127.0.0.1\r\nContent-Length: 19\r\n", version},
        {"Host: evil.example:" + p + "\r\nContent-Length: 19\r\n", kRefusal},
        {"Host: 127.0.0.1.evil.example\r\nContent-Length: 19\r\n", kRefusal},
        {"Host: localhost:" + p + "@evil.example\r\nContent-Length: 19\r\n", kRefusal},
        {"Content-Length: 19\r\n", kRefusal},  // HTTP/1.1 without Host
    };
    for (const auto& c : cases) {
        const std::string request = post + c.head + "\r\n" + kVersion;
        EXPECT_EQ(exchange("127.0.0.1", port(), {request}).reply, c.reply) << c.head;
    }
    // HTTP/1.0 may leave Host out.
    EXPECT_EQ(
        exchange("::1", port(), {"POST / HTTP/1.0\r\nContent-Length: 19\r\n\r\n" + kVersion}).reply,
        version);
    // The refusal for a foreign Host is logged with the name, made printable.
    EXPECT_NE(s_running->service.output().find("refused: Host evil.example:" + p +
                                               " is not this computer"),
              std::string::npos);
}

#if defined(NODE_CLI)
// Node's fetch sends "content-length" in lower case; it verifies the chain
// against the authority named by NODE_EXTRA_CA_CERTS.
TEST_F(HttpHeaders, NodeFetchPosts) {
    const std::string script =
        "const r = await fetch(process.argv[1], {method: 'POST', body: process.argv[2],"
        " headers: {'content-type': 'text/plain'}});"
        "process.stdout.write(r.status + ' ' + (await r.text()));";
    for (const std::string& url : {"https://127.0.0.1:" + std::to_string(port()) + "/",
                                   "https://localhost:" + std::to_string(port()) + "/",
                                   "https://[::1]:" + std::to_string(port()) + "/"}) {
        CommandResult r = runCommand("NODE_EXTRA_CA_CERTS=" + shellQuote(ca()) +
                                     " " NODE_CLI " --input-type=module -e " + shellQuote(script) +
                                     " " + shellQuote(url) + " " + shellQuote(kVersion));
        EXPECT_EQ(r.status, 0) << url << ": " << r.out;
        EXPECT_EQ(r.out, "200 " + versionJson()) << url;
    }
}
#endif

#if defined(CURL_CLI)
// A header written by hand in lower case, as `curl -H` sends it.
TEST_F(HttpHeaders, CurlWithHandWrittenHeaders) {
    CommandResult r =
        runCommand(std::string(CURL_CLI) + " -sS --cacert " + shellQuote(ca()) +
                   " -H 'content-type: text/plain' -H 'host: localhost' --data " +
                   shellQuote(kVersion) + " https://127.0.0.1:" + std::to_string(port()) + "/");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, versionJson());
}
#endif
