/*
 * Drives whole request envelopes through the entry function and checks its result, the callback
 * and the reply. The callback leaves its reply and a call count in file globals, which the entry
 * helper resets before a call and gathers into one outcome after it. Routes and addresses are
 * tested apart, since they are read from the same kind of envelope without running the command.
 * Sessions stay in the process between calls, so the tests that count them compare with an earlier
 * count or force the number down with a small limit.
 */
#include <gtest/gtest.h>

#include "protocol/PageSettings.h"
#include "protocol/RequestContext.h"
#include "protocol/SealgateEntry.h"

namespace {
std::string g_reply;
int g_calls = 0;
// Hands its result over through the globals, as a plain function carries no state of its own.
int notify(const std::string& reply) {
    g_reply = reply;
    ++g_calls;
    return 0;
}

struct Outcome {
    int result;
    // True for exactly one call: a second call makes it false even though a reply was stored.
    bool called;
    std::string reply;
};

// Settings that differ from the defaults in the session limit alone.
std::shared_ptr<const PageSettings> keeping(int maxSessions) {
    auto settings = std::make_shared<PageSettings>();
    settings->maxSessions = maxSessions;
    return settings;
}
const std::shared_ptr<const PageSettings> kSettings = std::make_shared<const PageSettings>();

Outcome entry(const std::string& text,
              const std::shared_ptr<const PageSettings>& settings = kSettings) {
    g_calls = 0;
    g_reply = "untouched";
    int r = SealgateEntry(settings, text, notify, nullptr);
    // With no call the reply is given as empty, so the rows that expect -1 can state an empty text
    // instead of the marker set above.
    return {r, g_calls == 1, g_calls ? g_reply : std::string()};
}

// Takes the system's part from getosname itself, so the expected text follows the machine the test
// runs on.
std::string versionReply() { return "{\"code\":0,\"data\":\"2.0.0.1 " + getosname() + "\"}"; }
}  // namespace

TEST(SealgateEntry, RoutesEnvelopes) {
    struct Case {
        std::string text;
        int result;
        bool called;
        std::string reply;
    };
    // Three kinds of outcome appear: a reply with -2, an empty reply with 0 for interfacetype 2,
    // and -1 without a callback when the envelope cannot be used or the command throws. The padded
    // text needs its explicit length: 19 characters of JSON and 4 zero bytes make 23, and a plain
    // literal would end at the first zero.
    const Case cases[] = {
        {R"({"data":{"pcode":42}})", -2, true, R"({"code":-2,"pid":42})"},
        {R"({"interfacetype":0,"id":"s","data":{"ccode":9}})", -2, true,
         R"({"ccode":9,"code":-2})"},
        {R"({"interfacetype":1})", -2, true, versionReply()},
        {R"({"interfacetype":1,"data":{"pcode":3}})", -2, true, versionReply()},
        {R"({"interfacetype":2,"data":{"pcode":3}})", 0, true, ""},
        {R"({"data":"{\"pcode\":42}"})", -2, true, R"({"code":-2})"},  // data as a text
        {R"({})", -2, true, R"({"code":-2})"},
        {std::string("{\"interfacetype\":1}\0\0\0\0", 23), -2, true,
         versionReply()},  // sender's fill
        {"not json", -1, false, ""},
        {"", -1, false, ""},
        {R"({"interfacetype":"1"})", -1, false, ""},
        {R"({"id":{"a":1},"data":{"pcode":42}})", -1, false, ""},
        {R"({"data":{"pcode":1,"codepage":"x"}})", -1, false, ""},
    };
    for (const auto& c : cases) {
        Outcome o = entry(c.text);
        EXPECT_EQ(o.result, c.result) << c.text;
        EXPECT_EQ(o.called, c.called) << c.text;
        EXPECT_EQ(o.reply, c.reply) << c.text;
    }
}

TEST(Getosname, KnownDistributions) {
    struct Case {
        const char* line;
        const char* code;
    };
    // "NeoKylin" contains "Kylin", so its row fails if the shorter name is looked for first and
    // taken as the answer.
    const Case cases[] = {
        {"Distributor ID:\tUos\n", " 1"},
        {"Distributor ID:\tKylin\n", " 2"},
        {"Distributor ID:\tNeoKylin\n", " 3"},
        {"Distributor ID:\tDebian\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(distributionCode(c.line), c.code) << c.line;
    char buf[1024] = {0};
    EXPECT_EQ(executeCMD("printf 'Distributor ID:\\tNeoKylin\\n'", buf), 0);
    EXPECT_STREQ(buf, "Distributor ID:\tNeoKylin\n");
    // Appends, and never holds more than 1,023 characters.
    char big[1024] = "x";
    // The x and 1,022 of the 3,000 letters fill 1,023 places, which leaves the last byte of the
    // buffer for the terminating zero.
    executeCMD("head -c 3000 /dev/zero | tr '\\0' 'a'", big);
    EXPECT_EQ(std::string(big).size(), 1023u);
    EXPECT_EQ(big[0], 'x');
}

// os-release files as these systems ship them.
TEST(Getosname, OsReleaseTexts) {
    struct Case {
        const char* name;
        const char* text;
        const char* code;
        // Tells whether the text named a system at all, apart from whether that system has a code:
        // Debian gives an empty code with true, so no second source is needed.
        bool found;
    };
    // Values come bare, in double quotes and in single quotes, and in either case of letters. In
    // the escaped row the file holds a backslash between "neo" and "kylin", which has to be
    // dropped before the name is compared.
    const Case cases[] = {
        {"UOS 20", R"os(PRETTY_NAME="UnionTech OS Desktop 20 Pro"
NAME="uos"
VERSION_ID="20"
VERSION="20"
ID=uos
HOME_URL="https://www.chinauos.com/"
BUG_REPORT_URL="http://bbs.chinauos.com"
VERSION_CODENAME=eagle
)os",
         " 1", true},
        {"Kylin V10", R"os(NAME="Kylin"
VERSION="银河麒麟桌面操作系统V10 (SP1)"
VERSION_US="Kylin Linux Desktop V10 (SP1)"
ID=kylin
ID_LIKE=debian
PRETTY_NAME="Kylin V10 SP1"
VERSION_ID="v10"
HOME_URL="http://www.kylinos.cn/"
VERSION_CODENAME=kylin
UBUNTU_CODENAME=kylin
)os",
         " 2", true},
        {"NeoKylin 7", R"os(NAME="NeoKylin Linux Desktop"
VERSION="7.0 (Juniper)"
ID="neokylin"
ID_LIKE="fedora"
VERSION_ID="7.0"
PRETTY_NAME="NeoKylin Linux Desktop 7.0 (Juniper)"
ANSI_COLOR="0;31"
CPE_NAME="cpe:/o:neokylin:neokylin:7.0:GA:desktop"
)os",
         " 3", true},
        {"Debian 12", R"os(PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"
NAME="Debian GNU/Linux"
VERSION_ID="12"
VERSION="12 (bookworm)"
VERSION_CODENAME=bookworm
ID=debian
HOME_URL="https://www.debian.org/"
SUPPORT_URL="https://www.debian.org/support"
BUG_REPORT_URL="https://bugs.debian.org/"
)os",
         "", true},
        // A derivative names its parent in ID_LIKE; NAME decides when both say nothing.
        {"derivative", "ID=acme\nID_LIKE=\"kylin debian\"\n", " 2", true},
        {"name only", "NAME='UOS Server'\n", " 1", true},
        {"escaped", "ID=\"neo\\kylin\"\n", " 3", true},
        // Keys must match whole: these name nothing, and lsb_release is asked instead.
        {"no keys", "# ID=uos\nVERSION_ID=\"20\"\nMY_ID=uos\n", "", false},
        {"empty", "", "", false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a function that forgets to set it fails
        // the check below.
        bool found = !c.found;
        EXPECT_EQ(distributionCodeOfOsRelease(c.text, found), c.code) << c.name;
        EXPECT_EQ(found, c.found) << c.name;
    }
}

// Where a command would go, read without making or touching a session.
TEST(SealgateEntry, RouteOfACommand) {
    struct Case {
        std::string text, session;
        std::vector<std::string> libraries;
    };
    // The library comes from the command's name, as an absolute path or a bare name to look up.
    // Data under interfacetype 1 is still routed, while interfacetype 2 reaches no library even
    // with an absolute path. A name of the wrong type or an unreadable envelope gives an empty
    // route, not an exception.
    const Case cases[] = {
        {R"({"id":"r1","data":{"pcode":0,"name":"/x/libskf.so","type":3}})",
         "r1",
         {"/x/libskf.so"}},
        // A bare name that no token folder holds reaches nothing.
        {R"({"id":"r1","data":{"pcode":0,"name":"no-such-libskf.so","type":3}})", "r1", {}},
        {R"({"id":"r1","interfacetype":1,"data":{"pcode":9,"pid":0,"name":"/y.so"}})",
         "r1",
         {"/y.so"}},
        {R"({"id":"r2","data":{"pcode":5,"pid":0,"query":{}}})", "r2", {}},  // no such provider
        {R"({"id":"r2","data":{"ccode":1,"pid":0,"sign":"aGk=","flags":0}})", "r2", {}},
        {R"({"id":"r3","interfacetype":1})", "r3", {}},
        {R"({"id":"r3","interfacetype":2,"data":{"pcode":0,"name":"/x.so"}})", "r3", {}},
        {R"({"data":{"pcode":0,"name":5}})", "", {}},
        {"not json", "", {}},
        {R"({"interfacetype":"1"})", "", {}},
    };
    // Compared with a count taken here, not with zero, because sessions made by earlier tests may
    // still be held.
    const size_t before = SessionCount();
    for (const auto& c : cases) {
        CommandRoute route = RouteOf(*kSettings, c.text);
        EXPECT_EQ(route.session, c.session) << c.text;
        EXPECT_EQ(route.libraries, c.libraries) << c.text;
    }
    EXPECT_EQ(SessionCount(), before);
    // A bare name is looked for in the token folders of the settings given.
    PageSettings inBin;
    auto tokens = std::make_shared<TokenSettings>();
    // The missing folder stands first, so the lookup has to go on past it to find /bin/sh.
    tokens->libraries.folders = {"/no-such-folder", "/bin"};
    inBin.tokens = tokens;
    const std::string bare = R"({"id":"r4","data":{"pcode":0,"name":"sh","type":3}})";
    EXPECT_EQ(RouteOf(inBin, bare).libraries, std::vector<std::string>{"/bin/sh"});
    EXPECT_TRUE(RouteOf(*kSettings, bare).libraries.empty());
}

// A command's address keeps what its route needs and nothing of its data
// besides: a waiting command is not read again, and its PIN is not copied.
TEST(SealgateEntry, AddressOfACommandKeepsNoData) {
    const CommandAddress address = AddressOf(
        R"({"id":"a1","data":{"ccode":10,"pid":0,"pin":"123456","name":"/x/libskf.so"}})");
    EXPECT_EQ(address.session, "a1");
    EXPECT_TRUE(address.runs);
    // jsoncpp returns member names in sorted order, so the list can be compared directly although
    // the request has pid before name. The id is held apart in session, and the pin is gone.
    EXPECT_EQ(address.data.getMemberNames(), (std::vector<std::string>{"ccode", "name", "pid"}));
    EXPECT_FALSE(AddressOf(R"({"id":"a2","interfacetype":2,"data":{"pid":0}})").runs);
    // The id is still read when interfacetype has the wrong type, although the entry refuses such
    // an envelope.
    EXPECT_EQ(AddressOf(R"({"id":"a3","interfacetype":"1"})").session, "a3");
}

TEST(SealgateEntry, ReportsCommandAndCodeForTheLog) {
    struct Case {
        std::string text, command;
        int code;
    } cases[] = {
        {R"({"interfacetype":0,"id":"log","data":{"pcode":42}})", "pcode 42", -2},
        {R"({"interfacetype":0,"id":"log","data":{"ccode":3}})", "ccode 3", -2},
        {R"({"interfacetype":1})", "version", 0},
        {R"({"interfacetype":0,"id":"log","data":"text"})", "", -2},
    };
    for (const auto& c : cases) {
        // A new context for each case, so a command or code left from the row before cannot
        // satisfy the checks.
        RequestContext context;
        context.origin = "https://bank.example";
        SealgateEntry(kSettings, c.text, notify, nullptr, &context);
        EXPECT_EQ(context.command, c.command) << c.text;
        // This is the code for the log, not the entry's return value: an interfacetype 1 request
        // reports 0 here although the entry returns -2 for it.
        EXPECT_EQ(context.code, c.code) << c.text;
        EXPECT_EQ(context.origin, "https://bank.example");
    }
}

TEST(SealgateEntry, KeepsAtMostTheSetNumberOfSessions) {
    // Five ids under a limit of 3 leave 3 sessions, whatever earlier tests had kept, as the count
    // covers the whole process.
    for (int i = 0; i < 5; ++i)
        entry(R"({"interfacetype":0,"id":"bounded-)" + std::to_string(i) +
                  R"(","data":{"pcode":42}})",
              keeping(3));
    EXPECT_EQ(SessionCount(), 3u);
    // A kept one: nothing dropped.
    entry(R"({"interfacetype":0,"id":"bounded-4","data":{"pcode":42}})", keeping(3));
    EXPECT_EQ(SessionCount(), 3u);
    // At least one is always kept.
    entry(R"({"interfacetype":0,"id":"bounded-5","data":{"pcode":42}})", keeping(0));
    // A lower limit takes effect within one call: the count falls from 3 to 1 at once, not by one
    // session per request.
    EXPECT_EQ(SessionCount(), 1u);
}
