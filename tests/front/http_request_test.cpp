#include <gtest/gtest.h>

#include "front/CHttpRequest.h"
#include "front/CHttpRequestAuthenticaor.h"
#include "front/CHttpUrl.h"

namespace {
struct Parsed {
    int rc;
    std::string method, body, str, cb;
    size_t headerLines;
};

Parsed parse(const std::string& raw) {
    CHttpRequest req;
    Parsed p;
    p.rc = req.Attach(raw.data(), raw.size());
    p.method = req.GetRequestMethod();
    p.body = req.GetPostContent();
    p.str = req.QueryRequestPara("str");
    p.cb = req.QueryRequestPara("jsoncallback");
    p.headerLines = m_vHeader.size();
    req.Dettach();
    return p;
}
}  // namespace

TEST(HttpRequest, ResultCodes) {
    struct Case {
        std::string raw;
        int rc;
        std::string method;
    };
    const Case cases[] = {
        {"GET /?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, "GET"},
        {"GET / HTTP/1.1\r\nHost: x\r\n", 1, ""},  // no header end
        {"\r\n\r\n", 2, ""},                       // no header line
        {"GET\r\n\r\n", 3, ""},
        {"GET /only-one-blank\r\n\r\n", 4, ""},
        {"OPTIONS / HTTP/1.1\r\n\r\n", 5, "OPTIONS"},
        {"POST / HTTP/1.1\r\n\r\nbody", 5, "POST"},  // no Content-Length
        {"POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\nbody", 5, "POST"},
        {"GET / HTTP/1.1\nHost: x\n\n", 1, ""},  // bare line feeds
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.raw);
        EXPECT_EQ(p.rc, c.rc) << c.raw;
        EXPECT_EQ(p.method, c.method) << c.raw;
    }
}

TEST(HttpRequest, PostBodyIsExactlyContentLength) {
    Parsed p = parse("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello world");
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.body, "hello");
    // Matched anywhere in a line; a later line replaces an earlier one.
    p = parse("POST / HTTP/1.1\r\nContent-Length: 2\r\nX-Content-Length: 4\r\n\r\nabcdef");
    EXPECT_EQ(p.body, "abcd");
    // Zero bytes in a body survive.
    static const char kRaw[] = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\na\0b";
    std::string raw(kRaw, sizeof kRaw - 1);
    EXPECT_EQ(parse(raw).body, std::string("a\0b", 3));
    // A body is never taken from beyond the data.
    EXPECT_EQ(parse("POST / HTTP/1.1\r\nContent-Length: 999\r\n\r\nab").body, "ab");
    EXPECT_EQ(p.headerLines, 3u);
}

TEST(HttpRequest, GetParameters) {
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
    };
    for (const auto& c : cases) {
        Parsed p = parse("GET " + c.target + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(p.rc, 0) << c.target;
        EXPECT_EQ(p.str, c.str) << c.target;
        EXPECT_EQ(p.cb, c.cb) << c.target;
    }
}

TEST(HttpRequest, DeepNestingInStrIsNotJson) {
    std::string deep(1200, '[');
    Parsed p = parse("GET /?str=" + deep + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(p.str, deep);
}

TEST(HttpRequest, DetachClearsEverything) {
    CHttpRequest req;
    std::string raw = "GET /?str=abc&jsoncallback=f HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    req.Attach(raw.c_str());
    EXPECT_EQ(req.QueryRequestPara("jsoncallback"), "f");
    req.Dettach();
    EXPECT_TRUE(m_vHeader.empty());
    EXPECT_EQ(req.QueryRequestPara("jsoncallback"), "");
    EXPECT_EQ(req.GetRequestMethod(), "");
}

TEST(DecstringToInt, PlainDigits) {
    EXPECT_EQ(DecstringToInt("0"), 0);
    EXPECT_EQ(DecstringToInt("1048575"), 1048575);
    EXPECT_EQ(DecstringToInt(""), 0);
}

TEST(HttpRequest, OriginFromOriginElseRefererElseNull) {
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
        {"Origin: https://a.example/\x01\r\n", "null"},
        {"", "null"},
    };
    for (const auto& c : cases) {
        CHttpRequest req;
        std::string raw = "GET /?jsoncallback=f HTTP/1.1\r\n" + c.headers + "\r\n";
        req.Attach(raw.data(), raw.size());
        EXPECT_EQ(req.GetOrigin(), c.origin) << c.headers;
        req.Dettach();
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
