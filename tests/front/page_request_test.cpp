#include <gtest/gtest.h>

#include "front/HttpRequest.h"
#include "front/PageRequest.h"

namespace {
HttpRequest request(const std::string& raw) {
    HttpRequestParser parser(1 << 20);
    EXPECT_EQ(parser.Parse(raw), HttpRequestParser::State::Complete) << raw;
    return parser.Request();
}

// None of these requests carries an encrypted command.
const RequestSecrets kNoSecrets;
PageRequest page(const std::string& raw) { return InterpretRequest(request(raw), kNoSecrets); }
}  // namespace

TEST(PageRequest, HostNamesThisComputerOnly) {
    struct Case {
        std::string host;
        bool ok;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:5376", true},
        {"localhost", true},
        {"LocalHost:5380", true},
        {"[::1]", true},
        {"[::1]:5377", true},
        {"evil.example", false},
        {"evil.example:5376", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io:5376", false},
        {"127.0.0.2", false},
        {"::1", false},
        {"localhost:", false},
        {"localhost:53760000", false},
        {"localhost:5376x", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.ok) << c.host;

    // Missing on HTTP/1.1 or sent twice: refused; HTTP/1.0 may leave it out.
    const std::string body = "Content-Length: 2\r\n\r\n{}";
    struct Request {
        std::string raw;
        PageRequest::Kind kind;
        std::string note;
    };
    const Request requests[] = {
        {"POST / HTTP/1.1\r\n" + body, PageRequest::Kind::Refusal, "refused: no Host"},
        {"POST / HTTP/1.0\r\n" + body, PageRequest::Kind::Post, ""},
        {"POST / HTTP/1.1\r\nHost: localhost\r\nHost: localhost\r\n" + body,
         PageRequest::Kind::Refusal, "refused: Host more than once"},
        {"POST / HTTP/1.1\r\nhost: evil.example:5376\r\n" + body, PageRequest::Kind::Refusal,
         "refused: Host evil.example:5376 is not this computer"},
        {"POST / HTTP/1.1\r\nHOST:  [::1]:5376 \r\n" + body, PageRequest::Kind::Post, ""},
    };
    for (const Request& r : requests) {
        PageRequest p = page(r.raw);
        EXPECT_EQ(p.kind, r.kind) << r.raw;
        EXPECT_EQ(p.note, r.note) << r.raw;
    }
}

TEST(PageRequest, WhatThePageAskedFor) {
    const std::string host = "Host: 127.0.0.1:5376\r\n";
    const std::string html = host + "Accept: text/html,application/xhtml+xml\r\n";
    struct Case {
        std::string raw;
        PageRequest::Kind kind;
        std::string command, callback, note;
    };
    const Case cases[] = {
        {"POST / HTTP/1.1\r\n" + host + "content-length: 19\r\n\r\n{\"interfacetype\":1}",
         PageRequest::Kind::Post, "{\"interfacetype\":1}", "", ""},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", PageRequest::Kind::Refusal, "",
         "", "refused: POST without a body"},
        {"GET /?jsoncallback=cb&str=x HTTP/1.1\r\n" + host + "\r\n", PageRequest::Kind::Get, "x",
         "cb", ""},
        {"GET / HTTP/1.1\r\n" + html + "\r\n", PageRequest::Kind::StatusPage, "", "",
         "status page"},
        {"GET / HTTP/1.1\r\n" + host + "\r\n", PageRequest::Kind::Refusal, "", "",
         "refused: GET without jsoncallback"},
        {"GET /?str=x HTTP/1.1\r\n" + html + "\r\n", PageRequest::Kind::Refusal, "", "",
         "refused: GET without jsoncallback"},
        {"GET /?jsoncallback=a(1) HTTP/1.1\r\n" + host + "\r\n", PageRequest::Kind::Refusal, "",
         "a(1)", "refused: jsoncallback is not a name"},
        {"OPTIONS / HTTP/1.1\r\n" + host + "\r\n", PageRequest::Kind::Refusal, "", "",
         "refused: method OPTIONS"},
    };
    for (const Case& c : cases) {
        PageRequest p = page(c.raw);
        EXPECT_EQ(p.kind, c.kind) << c.raw;
        EXPECT_EQ(p.command, c.command) << c.raw;
        EXPECT_EQ(p.callback, c.callback) << c.raw;
        EXPECT_EQ(p.note, c.note) << c.raw;
    }
}

TEST(GetParameters, SplitAfterDecoding) {
    struct Case {
        std::string target, str, cb;
    };
    const Case cases[] = {
        {"/?a&str=x", "", ""},  // a piece without "=" ends parsing
        {"/?str=1&str=2", "2", ""},
        {"/?jsoncallback=cb&str=a%26jsoncallback=zz", "a", "zz"},  // %26 splits after decoding
        {"/?jsoncallback=c%2Bb", "", "c+b"},
        {"/?str=a=b", "a=b", ""},
        {"/?str=not%20json", "not json", ""},  // not JSON: passes unchanged
        {"/?str=%7B%22a%22:1%7D", "", ""},     // plain JSON: emptied
        {"/?str=%7B%7D", "", ""},
        {"/?str=%5B1,2%5D", "", ""},  // array root: members read as empty
        {"/nothing", "", ""},
        {"/?str=" + std::string(1200, '['), std::string(1200, '['), ""},  // too deep for JSON
    };
    for (const auto& c : cases) {
        GetParameters parameters(kNoSecrets);
        parameters.Parse(c.target);
        EXPECT_EQ(parameters.Get("str"), c.str) << c.target;
        EXPECT_EQ(parameters.Get("jsoncallback"), c.cb) << c.target;
        parameters.Wipe();
        EXPECT_FALSE(parameters.Has("str"));
    }
}

TEST(PageRequest, OriginFromOriginElseRefererElseNull) {
    struct Case {
        std::string headers, origin;
    } cases[] = {
        {"Origin: https://bank.example\r\n", "https://bank.example"},
        {"origin:   http://127.0.0.1:8080  \r\nReferer: https://other.example/\r\n",
         "http://127.0.0.1:8080"},
        {"Referer: https://Shop.Example.cn:8443/pay/index.html?x=1#top\r\n",
         "https://shop.example.cn:8443"},
        {"Referer: https://user:pw@bank.example/x\r\n", "https://bank.example"},
        {"Referer: file:///home/alice/page.html\r\n", "null"},
        {"Referer: https:///x\r\n", "null"},
        {"Origin: null\r\n", "null"},
        {"Origin: https://a.example/ \xE5\r\n", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        HttpRequest r = request("GET /?jsoncallback=f HTTP/1.0\r\n" + c.headers + "\r\n");
        EXPECT_EQ(OriginOf(r), c.origin) << c.headers;
        EXPECT_EQ(InterpretRequest(r, kNoSecrets).origin, c.origin) << c.headers;
    }
}

TEST(IsCallbackName, OnlyJavaScriptNamePaths) {
    struct Case {
        std::string name;
        bool ok;
    };
    const Case cases[] = {
        {"cb", true},
        {"jQuery1124_1700000000000", true},
        {"$", true},
        {"_a.$b.c9", true},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {"", false},
        {"9cb", false},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"a.9b", false},
        {"alert(1);cb", false},
        {"cb</script>", false},
        {"a b", false},
        {"a-b", false},
        {"cb\n", false},
        {std::string("c\0b", 3), false},
        {"\xE5\xBC\xA0", false},
        {"a[0]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsCallbackName(c.name), c.ok) << c.name;
}
