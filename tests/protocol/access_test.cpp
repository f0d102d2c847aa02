// Origin patterns and the pinentry conversation, against the fake pinentry
// the integration tests use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "codec/SecretText.h"
#include "protocol/Access.h"
#include "protocol/Pinentry.h"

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
    };
    for (const Case& c : cases)
        EXPECT_EQ(Access::OriginMatches(c.pattern, c.origin), c.matches)
            << c.pattern << " " << c.origin;
}

namespace {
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
        Pinentry dialog(FAKE_PINENTRY);
        ASSERT_TRUE(dialog.start()) << dialog.error();
        EXPECT_TRUE(dialog.set("SETDESC", "100% sure?\nSecond line"));
        SecretText pin;
        EXPECT_EQ(dialog.getPin(pin), Pinentry::kOk);
        EXPECT_STREQ(pin.c_str(), "12%34 56");
    }
    EXPECT_NE(readAll(log).find("SETDESC 100%25 sure?%0ASecond line\n"), std::string::npos)
        << readAll(log);
    EXPECT_NE(readAll(log).find("BYE"), std::string::npos);

    unsetenv("FAKE_PINENTRY_PIN");
    struct Case {
        const char* button;
        Pinentry::Answer answer;
    } cases[] = {
        {"ok", Pinentry::kOk}, {"notok", Pinentry::kNotOk}, {"cancel", Pinentry::kCancelled}};
    for (const Case& c : cases) {
        setenv("FAKE_PINENTRY_CONFIRM", c.button, 1);
        Pinentry dialog(FAKE_PINENTRY);
        ASSERT_TRUE(dialog.start());
        EXPECT_EQ(dialog.confirm(), c.answer) << c.button;
        SecretText pin;
        EXPECT_EQ(dialog.getPin(pin), Pinentry::kCancelled);  // no PIN set: the person cancels
        EXPECT_TRUE(pin.empty());
    }

    Pinentry missing("/no/such/pinentry");
    EXPECT_FALSE(missing.start());
    EXPECT_NE(missing.error().find("cannot start /no/such/pinentry"), std::string::npos)
        << missing.error();
    unsetenv("FAKE_PINENTRY_CONFIRM");
    unsetenv("FAKE_PINENTRY_LOG");
    std::system((std::string("rm -rf ") + dir).c_str());
}
