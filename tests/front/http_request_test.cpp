#include <gtest/gtest.h>

#include "front/HttpRequest.h"

namespace {
using State = HttpRequestParser::State;
constexpr size_t kLimit = 1000;

struct Parsed {
    State state;
    std::string method, target, body, contentType;
};

// The whole text at once.
Parsed parseWhole(const std::string& raw) {
    HttpRequestParser parser(kLimit);
    Parsed p{parser.Parse(raw), "", "", "", ""};
    p.method = parser.Request().method;
    p.target = parser.Request().target;
    p.body = parser.Request().body;
    p.contentType = parser.Request().Header("content-type");
    return p;
}

// The same text arriving one byte at a time into a growing buffer, as a
// connection reads it; the first answer that is not Partial counts.
State parseByteByByte(const std::string& raw) {
    HttpRequestParser parser(kLimit);
    std::string buffer;
    State state = State::Partial;
    for (char c : raw) {
        buffer += c;
        state = parser.Parse(buffer);
        if (state != State::Partial) break;
    }
    return state;
}
}  // namespace

TEST(HttpRequestParser, FramesAsRfc9112) {
    struct Case {
        std::string raw;
        State state;
        std::string body;
    };
    const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n";
    const std::string post = "POST / HTTP/1.1\r\nHost: localhost\r\n";
    const Case cases[] = {
        {get + "\r\n", State::Complete, ""},
        {get, State::Partial, ""},
        {"GET / HTTP/1.1\nHost: x\n\n", State::Partial, ""},  // bare line feeds never end a head
        // Field names in any case, optional whitespace around the value.
        {post + "Content-Length: 5\r\n\r\nhello world", State::Complete, "hello"},
        {post + "content-length: 5\r\n\r\nhello", State::Complete, "hello"},
        {post + "CONTENT-LENGTH:5\r\n\r\nhello", State::Complete, "hello"},
        {post + "Content-Length: \t 5 \t\r\n\r\nhello", State::Complete, "hello"},
        {post + "Content-Length: 0005\r\n\r\nhello", State::Complete, "hello"},
        {post + "Content-Length: 5\r\n\r\nhel", State::Partial, ""},
        {post + "\r\nbody", State::Complete, ""},  // no length: no body
        // A name that merely holds "Content-Length" is another field.
        {post + "X-Content-Length: 4\r\n\r\nabcd", State::Complete, ""},
        // Content-Length: plain digits, once, within the buffer.
        {post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", State::Refused, ""},
        {post + "Content-Length: 5\r\ncontent-length: 4\r\n\r\nhello", State::Refused, ""},
        {post + "Content-Length: 5, 5\r\n\r\nhello", State::Refused, ""},
        {post + "Content-Length: +5\r\n\r\nhello", State::Refused, ""},
        {post + "Content-Length: -1\r\n\r\n", State::Refused, ""},
        {post + "Content-Length: 0x5\r\n\r\nhello", State::Refused, ""},
        {post + "Content-Length: 5 5\r\n\r\nhello", State::Refused, ""},
        {post + "Content-Length:\r\n\r\n", State::Refused, ""},
        {post + "Content-Length: 1000\r\n\r\n", State::Refused, ""},
        {post + "Content-Length: 99999999999999999999999\r\n\r\n", State::Refused, ""},
        {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", State::Refused, ""},
        // Field lines: a name, a colon, a value without control characters.
        {post + "Content-Length : 5\r\n\r\nhello", State::Refused, ""},
        {get + " folded: onto Host\r\n\r\n", State::Refused, ""},
        {get + "no colon here\r\n\r\n", State::Refused, ""},
        {get + ": empty name\r\n\r\n", State::Refused, ""},
        {get + "X-A: a\x01z\r\n\r\n", State::Refused, ""},
        {get + "X-A: tab\tand \xE5\xBC\xA0\r\n\r\n", State::Complete, ""},
        // The request line: method, target and version, one blank apart.
        {"\r\n\r\n", State::Refused, ""},
        {"GET /\r\n\r\n", State::Refused, ""},
        {"GET  / HTTP/1.1\r\n\r\n", State::Refused, ""},
        {"GET / HTTP/1.1 x\r\n\r\n", State::Refused, ""},
        {"GET / HTTP/2\r\n\r\n", State::Refused, ""},
        {"G(T / HTTP/1.1\r\n\r\n", State::Refused, ""},
        {"OPTIONS * HTTP/1.0\r\n\r\n", State::Complete, ""},
        // The target: a path, "*", or an absolute URL.
        {"GET https://127.0.0.1:5376/?a=b HTTP/1.1\r\n\r\n", State::Complete, ""},
        {"GET acb?jsoncallback=cb HTTP/1.1\r\n\r\n", State::Refused, ""},
        {"GET ?jsoncallback=cb HTTP/1.1\r\n\r\n", State::Refused, ""},
        {"GET localhost:5376 HTTP/1.1\r\n\r\n", State::Refused, ""},
        {"GET 1http://x/ HTTP/1.1\r\n\r\n", State::Refused, ""},
    };
    for (const auto& c : cases) {
        Parsed whole = parseWhole(c.raw);
        EXPECT_EQ(whole.state, c.state) << c.raw;
        EXPECT_EQ(parseByteByByte(c.raw), c.state) << c.raw;
        if (c.state == State::Complete) {
            EXPECT_EQ(whole.body, c.body) << c.raw;
        }
    }
}

TEST(HttpRequestParser, KeepsTheRequestAsSent) {
    static const char kRaw[] =
        "POST /a?b=c HTTP/1.1\r\nHost: 127.0.0.1:5376\r\ncontent-type:  text/plain \r\n"
        "Content-Length: 3\r\n\r\na\0b";
    HttpRequestParser parser(kLimit);
    ASSERT_EQ(parser.Parse(std::string(kRaw, sizeof kRaw - 1)), State::Complete);
    const HttpRequest& r = parser.Request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/a?b=c");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.body, std::string("a\0b", 3));  // zero bytes in a body survive
    EXPECT_EQ(r.Header("CONTENT-TYPE"), "text/plain");
    EXPECT_EQ(r.Header("content-Type"), "text/plain");
    EXPECT_EQ(r.HeaderCount("host"), 1u);
    EXPECT_EQ(r.Header("Accept"), "");
    ASSERT_EQ(r.headers.size(), 3u);
    EXPECT_EQ(r.headers[1].first, "content-type");  // the name as sent

    // Once answered, the parser says the same and reads nothing more.
    EXPECT_EQ(parser.Parse("garbage"), State::Complete);
}

TEST(HttpRequestParser, SaysWhyItRefused) {
    HttpRequestParser parser(kLimit);
    EXPECT_EQ(parser.Parse("POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}"), State::Refused);
    EXPECT_EQ(parser.Reason(), "Content-Length not a number that fits");
}

TEST(WipeString, LeavesNothingOfTheText) {
    std::string text = "PIN 123456 and more, long enough to live on the heap";
    WipeString(text);
    EXPECT_TRUE(text.empty());
    HttpRequest request;
    request.body = "secret body";
    request.target = "/?str=secret";
    request.Wipe();
    EXPECT_TRUE(request.body.empty());
    EXPECT_TRUE(request.target.empty());
}
