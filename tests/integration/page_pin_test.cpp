// PINs a page sends (setPin) and PINs the person types, through the real
// service on the software token: the last try is never a page's guess, an
// origin that keeps guessing waits, and a login holds for every key of the
// token afterwards.
#include <gtest/gtest.h>
#include <json/json.h>

#include "Crypto.h"
#include "JsonText.h"
#include "Oracles.h"
#include "TokenPages.h"

using namespace testsupport;

namespace {
std::string setPin(const std::string& pin) {
    return R"({"ccode":5,"pid":0,"pin":")" + pin + R"("})";
}
const std::string kBank = "https://bank.example", kShop = "https://shop.example";
}  // namespace

TEST(PagePin, TheLastTryIsNeverAPagesGuess) {
    // Two tries: a wrong PIN from the page leaves the last one.
    PinToken token(2);
    TempDir scratch;
    const std::string shown = scratch.path("shown");
    {
        Running r("{}", {{"SOFTSKF_DIR", token.dir()}});
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "p", kBank);
        EXPECT_EQ(compact(r.post("p", setPin("000000"), kBank)),
                  R"({"ccode":5,"code":167772196,"pid":0,"retry":1})");
        // Without a dialog, even the right PIN is not presented now.
        for (const std::string& origin : {kBank, kShop}) {
            if (origin == kShop) selectFirst(r, "p", origin);
            EXPECT_EQ(compact(r.post("p", setPin("123456"), origin)),
                      R"({"ccode":5,"code":167772196,"pid":0,"retry":1})")
                << origin;
        }
        EXPECT_EQ(token.triesLeft(), 1);
        EXPECT_NE(r.service.output().find("setPin from " + kShop +
                                          " refused: one PIN try is left, and pin.program"),
                  std::string::npos)
            << r.service.output();
    }
    struct Case {
        const char* typed;  // what the person types; null: Cancel
        unsigned code;
        int triesAfter;
    } cases[] = {{nullptr, kNotLoggedIn, 1}, {"", kNotLoggedIn, 1}, {"123456", 0, 2}};
    for (const Case& c : cases) {
        // With a dialog the person is asked, and the page's PIN goes nowhere.
        std::map<std::string, std::string> env = {{"SOFTSKF_DIR", token.dir()},
                                                  {"FAKE_PINENTRY_LOG", shown}};
        if (c.typed) env["FAKE_PINENTRY_PIN"] = c.typed;
        Running r(fakePinentry(), env);
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "p", kBank);
        EXPECT_EQ(r.post("p", setPin("000000"), kBank)["code"].asUInt(), c.code)
            << (c.typed ? c.typed : "cancel");
        EXPECT_EQ(token.triesLeft(), c.triesAfter);
        EXPECT_NE(readFile(shown).find("(last try before it locks)"), std::string::npos);
        if (c.code == 0) {
            EXPECT_EQ(r.post("p", kSign, kBank)["code"].asInt(), 0);
        }
    }
}

TEST(PagePin, AnOriginThatKeepsGuessingWaitsAndOthersDoNot) {
    PinToken token;
    Running r("{}", {{"SOFTSKF_DIR", token.dir()}});
    ASSERT_TRUE(r.started) << r.service.output();
    selectFirst(r, "p", kShop);
    EXPECT_EQ(r.post("p", setPin("000000"), kShop)["retry"].asInt(), 9);
    EXPECT_EQ(r.post("p", setPin("111111"), kShop)["retry"].asInt(), 8);
    // The next ones come too soon: refused with the tries left, presented nowhere.
    for (const char* pin : {"222222", "123456"})
        EXPECT_EQ(compact(r.post("p", setPin(pin), kShop)),
                  R"({"ccode":5,"code":167772196,"pid":0,"retry":8})")
            << pin;
    EXPECT_EQ(token.triesLeft(), 8);
    EXPECT_NE(r.service.output().find("setPin from " + kShop +
                                      " refused: wrong PINs before, its next one is presented in "),
              std::string::npos)
        << r.service.output();
    // Another origin is not held back, and its right PIN logs in.
    selectFirst(r, "p", kBank);
    EXPECT_EQ(compact(r.post("p", setPin("123456"), kBank)), R"({"ccode":5,"code":0,"pid":0})");
    EXPECT_EQ(token.triesLeft(), 10);
    EXPECT_EQ(r.service.output().find("123456"), std::string::npos);
}

TEST(PagePin, ALoginHoldsForEveryKeyOfTheToken) {
    struct Case {
        const char* name;
        bool twoContainers;
        bool signFirst;  // sign (not logged in), then setPin, then sign
        int certid;      // the service's SKF numbering
        int flags;       // 0 SHA-1 with RSA, 5 SM3 with SM2
    } cases[] = {
        {"one container, setPin first", false, false, 1, 0},
        {"one container, sign first", false, true, 1, 0},
        {"two containers, setPin first, RSA", true, false, 1, 0},
        {"two containers, setPin first, SM2", true, false, 2, 5},
        {"two containers, sign first, SM2", true, true, 2, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PinToken token(10, c.twoContainers);
        Running r("{}", {{"SOFTSKF_DIR", token.dir()}});
        ASSERT_TRUE(r.started) << r.service.output();
        selectFirst(r, "p", kBank, c.certid);
        const std::string signCommand = sign(0, kMsg, c.flags);
        if (c.signFirst) {
            EXPECT_EQ(r.post("p", signCommand, kBank)["code"].asUInt(), kNotLoggedIn);
        }
        EXPECT_EQ(r.post("p", setPin("123456"), kBank)["code"].asInt(), 0);
        Json::Value reply = r.post("p", signCommand, kBank);
        ASSERT_EQ(reply["code"].asInt(), 0) << reply << r.service.output();
        if (c.flags == 0) {
            EXPECT_TRUE(
                oracle::cmsVerify(r.dir.path(), unbase64(reply["signed"].asString()), kMsg, false));
        }
        if (c.twoContainers) {
            // The other container's key, from another session, needs no new login.
            selectFirst(r, "q", kShop, 3 - c.certid);
            EXPECT_EQ(r.post("q", sign(0, kMsg, 5 - c.flags), kShop)["code"].asInt(), 0);
        }
        EXPECT_EQ(token.triesLeft(), 10);
    }
}

TEST(PagePin, APinTypedInTheDialogHoldsForTheOtherContainer) {
    PinToken token(10, true);
    TempDir scratch;
    const std::string shown = scratch.path("shown");
    Running r(fakePinentry(), {{"SOFTSKF_DIR", token.dir()},
                               {"FAKE_PINENTRY_LOG", shown},
                               {"FAKE_PINENTRY_PIN", "123456"}});
    ASSERT_TRUE(r.started) << r.service.output();
    selectFirst(r, "p", kBank, 2);
    EXPECT_EQ(r.post("p", sign(0, kMsg, 5), kBank)["code"].asInt(), 0);
    ASSERT_EQ(r.post("p", selectCert(0, 1, 1), kBank)["code"].asInt(), 0);
    Json::Value reply = r.post("p", kSign, kBank);
    ASSERT_EQ(reply["code"].asInt(), 0) << reply;
    EXPECT_TRUE(oracle::cmsVerify(r.dir.path(), unbase64(reply["signed"].asString()), kMsg, false));
    EXPECT_EQ(occurrences(readFile(shown), "GETPIN"), 1) << readFile(shown);
}
