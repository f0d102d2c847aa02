// Page sessions (the envelope's "id") belong to the origin that made them,
// through the real service on the demo token.
#include <gtest/gtest.h>
#include <json/json.h>

#include "JsonText.h"
#include "TokenPages.h"

using namespace testsupport;

TEST(PageSessions, AnotherOriginWithTheSameIdNeitherSeesNorPushesOutTheSession) {
    SoftToken token;
    ASSERT_EQ(token.demo().status, 0);
    Running r(R"({"sessions":{"max":4},"pin":{"present_empty":true}})",
              {{"SOFTSKF_DIR", token.dir()}});
    ASSERT_TRUE(r.started) << r.service.output();
    const std::string bank = "https://bank.example", evil = "https://evil.example";
    const std::string certInfo = R"({"ccode":0,"pid":0})";
    selectFirst(r, "bank-page", bank, 1);  // the RSA signer
    // Same id, other origin: a session of its own, with nothing selected.
    EXPECT_EQ(r.post("bank-page", certInfo, evil)["code"].asInt(), -2);
    EXPECT_EQ(
        r.post("bank-page", R"({"pcode":6,"pid":0,"type":1,"certid":2})", evil)["code"].asInt(),
        -2);  // it has loaded no provider
    selectFirst(r, "bank-page", evil, 2);
    // Many new ids from that origin push out its own sessions only.
    for (int i = 0; i < 10; ++i) r.post("flood-" + std::to_string(i), R"({"pcode":42})", evil);
    Json::Value info = r.post("bank-page", certInfo, bank);
    EXPECT_EQ(info["code"].asInt(), 1) << info;
    EXPECT_EQ(info["certinfo"]["cn"].asString(), "softskf demo RSA signer") << info;
    EXPECT_EQ(r.post("bank-page", kSign, bank)["code"].asInt(), 0);
    EXPECT_EQ(r.post("bank-page", certInfo, evil)["code"].asInt(), -2);  // evil's was pushed out
}
