#include <gtest/gtest.h>

#include "front/CHttpUrl.h"

TEST(DecodeUrl, FollowsTheServiceRules) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"%2B", "+"},       {"%2b", "2b"},     // lower-case digits are not an escape; "%" dropped
        {"a+b", "a b"},     {"100%", "100%"},  // a final "%" survives
        {"%G1", "G1"},      {"%4", "4"},
        {"%41%42c", "ABc"}, {std::string("ab\0cd", 5), "ab"},  // stops at the first zero byte
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(CHttpUrl().DecodeUrl(c.in), c.out) << c.in;
}

TEST(EncodeUrl, RoundTripsThroughDecode) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    std::string enc = CHttpUrl().EncodeUrl(all);
    EXPECT_EQ(enc.find('+'), std::string::npos);
    EXPECT_EQ(CHttpUrl().DecodeUrl(enc), all);
}
