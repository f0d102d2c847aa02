/*
 * Hands raw JSON command texts straight to a page session, a new one for each run call, and checks
 * the reply, the returned number and the process-wide code page, which outlives those sessions.
 */
#include <gtest/gtest.h>

#include "codec/CodePage.h"
#include "protocol/PageSession.h"
#include "protocol/PageSettings.h"

namespace {
std::string run(const std::string& command, int* result = nullptr) {
    PageSession session(std::make_shared<const PageSettings>());
    std::string out;
    int r = session.invoke(command, out);
    if (result) *result = r;
    return out;
}
}  // namespace

TEST(Dispatcher, DefaultReplies) {
    struct Case {
        std::string command, reply;
    };
    // In these rows a pcode that is no 32-bit integer counts as none, so the reply has no pid:
    // 4294967296 is 2^32, one past the largest unsigned value, while 42 comes back as pid 42.
    const Case cases[] = {
        {R"({"pcode":42})", "{\"code\":-2,\"pid\":42}\n"},
        {R"({"ccode":9})", "{\"ccode\":9,\"code\":-2}\n"},
        {R"({"pcode":"5"})", "{\"code\":-2}\n"},
        {R"({"pcode":1.5})", "{\"code\":-2}\n"},
        {R"({"pcode":4294967296})", "{\"code\":-2}\n"},
        {R"({"pcode":-1,"ccode":-1})", "{\"ccode\":-1,\"code\":-2,\"pid\":-1}\n"},
        {"", "{\"code\":-2}\n"},
        {"null\n", "{\"code\":-2}\n"},
        {R"("a text")", "{\"code\":-2}\n"},
        {"{bad json", "{\"code\":-2}\n"},
        {"{} // comment", "{\"code\":-2}\n"},
    };
    for (const auto& c : cases) {
        int r = 0;
        EXPECT_EQ(run(c.command, &r), c.reply) << c.command;
        EXPECT_EQ(r, -2);
    }
}

TEST(Dispatcher, CodePageFollowsPcodeOnly) {
    CodePage::Set(65001);
    run(R"({"ccode":1,"codepage":963})");
    EXPECT_EQ(CodePage::g_nCodePage, 65001);
    run(R"({"pcode":42,"codepage":963})");
    EXPECT_EQ(CodePage::g_nCodePage, 963);
    run(R"({"pcode":42,"codepage":0})");  // zero leaves it alone
    EXPECT_EQ(CodePage::g_nCodePage, 963);
    // Put back because the value is global: a later test in this process would otherwise start
    // with 963.
    CodePage::Set(65001);
    // A code page of the wrong type escapes to the request entry.
    PageSession session(std::make_shared<const PageSettings>());
    std::string out;
    EXPECT_ANY_THROW(session.invoke(R"({"pcode":1,"codepage":"x"})", out));
}
