// Origin patterns and the pinentry conversation, against the fake pinentry
// the integration tests use.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "codec/SecretText.h"
#include "protocol/Access.h"
#include "protocol/DialogText.h"
#include "protocol/Pinentry.h"

// Checks who may use the service and what the person is shown: origin patterns, the decision built
// on settings, the wording of dialog text, the wait after wrong page PINs and the exchange with a
// pinentry program. Most checks are tables of inputs and expected results, with the input printed
// on failure. The wait counts are reached through static calls and so outlive a single call, which
// is why that test uses an origin of its own. The pinentry test steers the fake program through
// environment variables, which must be set before each dialog starts.
TEST(Access, OriginPatterns) {
    struct Case {
        const char* pattern;
        const char* origin;
        bool matches;
    } cases[] = {
        {"https://bank.example", "https://bank.example", true},
        {"https://bank.example", "http://bank.example", false},
        {"https://bank.example", "https://bank.example:8443", false},
        {"https://*.example.cn", "https://pay.example.cn", true},
        {"https://*.example.cn", "https://a.b.example.cn", true},
        {"https://*.example.cn", "https://example.cn", false},
        {"https://*.example.cn", "https://xexample.cn", false},
        {"https://*.example.cn", "https://pay.example.cn.evil.example", false},
        {"https://*.example.cn", "https://pay.example.cn:8443", false},
        {"https://*.example.cn", "http://pay.example.cn", false},
        {"https://*.example.cn:8443", "https://pay.example.cn:8443", true},
        {"https://*.example.cn", "null", false},
        // The star stands for DNS labels only.
        {"https://*.example.cn", "https://evil.com#.example.cn", false},
        {"https://*.example.cn", "https://evil.com/.example.cn", false},
        {"https://*.example.cn", "https://evil.com?.example.cn", false},
        {"https://*.example.cn", "https://a_b.example.cn", false},
        {"https://*.example.cn", "https://a..example.cn", false},
        {"https://*.example.cn", "https://.example.cn", false},
        {"https://*.example.cn", "https://x-1.Pay.example.cn", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Access::OriginMatches(c.pattern, c.origin), c.matches)
            << c.pattern << " " << c.origin;
}

// Each decision reads the settings it is given: asking off, a listed
// pattern, the file of origins allowed for good, and nobody to ask.
TEST(Access, DecidesByTheSettingsGiven) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/access_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/allowed-origins";
    // The stream is a temporary, closed at the end of this statement, so the lines are on disk
    // before Allowed reads them. The first line checks that comments in the file are skipped.
    std::ofstream(file) << "# allowed for good\nhttps://kept.example\n";
    PageSettings asking;
    asking.pinProgram.clear();  // nobody can be asked: what is not allowed is refused
    asking.origins = {"https://*.bank.example"};
    asking.allowedFile = file;
    // Copied before ask is turned off, so the two settings differ in that one field and the
    // any.example rows show its effect alone.
    PageSettings open = asking;
    open.ask = false;
    struct Case {
        // A reference, so asking and open must outlive the table.
        const PageSettings& settings;
        const char* origin;
        bool allowed;
    } cases[] = {
        {open, "https://any.example", true},
        {asking, "https://pay.bank.example", true},
        {asking, "https://kept.example", true},
        {asking, "https://any.example", false},
        {asking, "null", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Access::Allowed(c.settings, c.origin, Access::Action::kSign,
                                  [] { return std::string("sign"); }),
                  c.allowed)
            << c.origin << (c.settings.ask ? " asking" : " not asking");
    // rmdir removes empty directories only, so the file has to go first.
    std::remove(file.c_str());
    rmdir(dir);
}

TEST(DialogText, OutsideTextIsOneCleanQuotedLine) {
    const std::string ellipsis = "\xE2\x80\xA6";
    // A double quote turns into an apostrophe so that outside text cannot close its own quotation,
    // and control characters vanish. Each undecodable byte becomes one replacement character: FF
    // C0 80 gives three. The literal is split before the e because a hexadecimal escape would
    // otherwise take that letter as another digit.
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"Alice", "\"Alice\""},
        {"", "\"\""},
        {"a\"b\nc\r\td\x7f\xC2\x85"
         "e",
         "\"a'bcde\""},  // quote, C0, DEL and C1 controls
        // Overrides, embeddings, isolates and marks that reorder what is shown.
        {"x\xE2\x80\xAEgpj.exe\xE2\x81\xA6y\xE2\x80\x8F\xD8\x9C", "\"xgpj.exey\""},
        {"\xE5\xBC\xA0\xE4\xB8\x89 110101199003070000",
         "\"\xE5\xBC\xA0\xE4\xB8\x89 110101199003070000\""},
        {"bad \xFF\xC0\x80 bytes", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD bytes\""},
        {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
        {std::string(65, 'a'), "\"" + std::string(64, 'a') + ellipsis + "\""},
        // Characters, not bytes, are counted; dropped ones do not count.
        {std::string(70, '\n') +
             [] {
                 std::string s;
                 // Seventy characters of three bytes make 210 bytes, behind 70 newlines that are
                 // dropped. Counting either bytes or the newlines towards the limit of 64 would
                 // cut the text too early.
                 for (int i = 0; i < 70; ++i) s += "\xE4\xB8\x80";
                 return s;
             }(),
         "\"" +
             [] {
                 std::string s;
                 for (int i = 0; i < 64; ++i) s += "\xE4\xB8\x80";
                 return s;
             }() +
             ellipsis + "\""},
    };
    for (const Case& c : cases) EXPECT_EQ(DialogText::Quoted(c.text), c.shown) << c.text;
}

TEST(DialogText, TheOriginAsParsed) {
    struct Case {
        const char* origin;
        std::string shown;
    } cases[] = {
        {"null", "A page with no web address (a local file)"},
        {"https://bank.example", "The web page https://bank.example"},
        {"HTTPS://Bank.Example:8443", "The web page https://bank.example:8443"},
        {"http://[::1]:8080", "The web page http://[::1]:8080"},
        {"https://evil.com#.example.cn", "The web page https://evil.com"},
        {"https://a@b.example", "A page with the unreadable address \"https://a@b.example\""},
        {"https://b.example:x", "A page with the unreadable address \"https://b.example:x\""},
        {"file://", "A page with the unreadable address \"file://\""},
    };
    for (const Case& c : cases) EXPECT_EQ(DialogText::PageName(c.origin), c.shown) << c.origin;
}

TEST(Access, WrongPagePinsWaitLongerEachTime) {
    const std::string origin = "https://guess.example";
    EXPECT_EQ(Access::PagePin::SecondsToWait(origin), 0);
    Access::PagePin::Note(origin, true);
    EXPECT_EQ(Access::PagePin::SecondsToWait(origin), 0);  // one slip is free
    // The nth wrong PIN in a row costs 2 to the power n-1 seconds: the second gives 2 and the
    // ninth 256. The tenth would give 512 and is held at 300, as is the one after it.
    for (long expected : {2L, 4L, 8L, 16L, 32L, 64L, 128L, 256L, 300L, 300L}) {
        Access::PagePin::Note(origin, true);
        EXPECT_EQ(Access::PagePin::SecondsToWait(origin), expected);
    }
    // Waits are kept per origin, so one page's mistakes do not delay another.
    EXPECT_EQ(Access::PagePin::SecondsToWait("https://other.example"), 0);
    // A correct PIN clears the count, so the next mistake is a free first slip again.
    Access::PagePin::Note(origin, false);
    EXPECT_EQ(Access::PagePin::SecondsToWait(origin), 0);
    Access::PagePin::Note(origin, true);
    EXPECT_EQ(Access::PagePin::SecondsToWait(origin), 0);
}

namespace {
// Opens the file anew on each call and so sees what the fake has added since; a file that cannot
// be opened gives an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

TEST(Pinentry, GetPinConfirmAndWhatTheDialogIsShown) {
    char dir[] = "/tmp/sealgate-pinentry-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log = std::string(dir) + "/shown";
    setenv("FAKE_PINENTRY_LOG", log.c_str(), 1);

    // A PIN with the characters Assuan escapes comes back unchanged.
    setenv("FAKE_PINENTRY_PIN", "12%34 56", 1);
    {
        // Destroyed at the end of this block, so the log read afterwards covers the whole
        // conversation, including the closing BYE.
        Pinentry dialog(FAKE_PINENTRY);
        ASSERT_TRUE(dialog.start()) << dialog.error();
        // Assuan commands are single lines, so the percent sign must be sent as %25 and the
        // newline as %0A; a raw newline would end the command early.
        EXPECT_TRUE(dialog.set("SETDESC", "100% sure?\nSecond line"));
        SecretText pin;
        EXPECT_EQ(dialog.getPin(pin), Pinentry::kOk);
        // The PIN contains %34, the escape for the digit 4, so decoding it once too often would
        // give 124 56.
        EXPECT_STREQ(pin.c_str(), "12%34 56");
    }
    EXPECT_NE(readAll(log).find("SETDESC 100%25 sure?%0ASecond line\n"), std::string::npos)
        << readAll(log);
    EXPECT_NE(readAll(log).find("BYE"), std::string::npos);

    // With the variable gone the fake cancels PIN requests, which the loop below expects.
    unsetenv("FAKE_PINENTRY_PIN");
    struct Case {
        const char* button;
        Pinentry::Answer answer;
    } cases[] = {
        {"ok", Pinentry::kOk}, {"notok", Pinentry::kNotOk}, {"cancel", Pinentry::kCancelled}};
    for (const Case& c : cases) {
        setenv("FAKE_PINENTRY_CONFIRM", c.button, 1);
        // A new dialog for each button, because a running child keeps the environment it was
        // started with.
        Pinentry dialog(FAKE_PINENTRY);
        ASSERT_TRUE(dialog.start());
        EXPECT_EQ(dialog.confirm(), c.answer) << c.button;
        SecretText pin;
        // Asked on the same dialog, which shows that the conversation goes on after a refused or
        // cancelled confirmation.
        EXPECT_EQ(dialog.getPin(pin), Pinentry::kCancelled);  // no PIN set: the person cancels
        EXPECT_TRUE(pin.empty());
    }

    Pinentry missing("/no/such/pinentry");
    // A program that does not exist must show up as a failed start with its path in the message,
    // not as a later cancelled answer.
    EXPECT_FALSE(missing.start());
    EXPECT_NE(missing.error().find("cannot start /no/such/pinentry"), std::string::npos)
        << missing.error();
    // Environment variables last for the whole process, so they are removed to keep them from
    // later tests.
    unsetenv("FAKE_PINENTRY_CONFIRM");
    unsetenv("FAKE_PINENTRY_LOG");
    std::system((std::string("rm -rf ") + dir).c_str());
}
