/*
 * Checks the JSON writer, the strict reader and the wiping of texts. Written text is compared with
 * that of jsoncpp's FastWriter, its final newline included. Bytes above ASCII are then sent
 * through writer and reader, and through a whole request, to show that they come back unchanged.
 * The wipe test looks at the memory of the texts themselves, not at copies.
 */
#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

#include "protocol/JsonText.h"
#include "protocol/PageSettings.h"
#include "protocol/SealgateEntry.h"

namespace {
// The classic compact writer, the form pages were written against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string classic(const Json::Value& v) {
    Json::FastWriter w;
    return w.write(v);
}
#pragma GCC diagnostic pop

std::string g_reply;
int keep(const std::string& reply) {
    g_reply = reply;
    return 0;
}
}  // namespace

TEST(JsonText, AsciiOutputIsTheClassicWritersByteForByte) {
    std::string controls;
    // Zero is left out here and has a case of its own below.
    for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
    Json::Value nested;
    nested["z"] = Json::Value(Json::arrayValue);
    nested["a"]["b"].append(Json::Value());
    nested["a"]["b"].append(true);
    nested["a"]["b"].append(Json::Value(Json::objectValue));
    // Members are added out of order; jsoncpp keeps them sorted by byte value, so the output has
    // A_, _, a, z.
    nested["A_"] = -7;
    nested["_"] = "x";

    // The value -9007199254740993 lies one beyond 2^53, where a double no longer holds every
    // integer: a writer that went through double would end it in 992.
    const Json::Value cases[] = {
        Json::Value(),
        Json::Value(0),
        Json::Value(INT_MIN),
        Json::Value(Json::UInt64(18446744073709551615ULL)),
        Json::Value(Json::Int64(-9007199254740993LL)),
        Json::Value(0.1),
        Json::Value(1e300),
        Json::Value(-2.0),
        Json::Value(false),
        Json::Value(""),
        Json::Value(controls + "\"\\/ ~\x7f" + "end"),
        Json::Value(std::string("a\0b", 3)),
        Json::Value(Json::arrayValue),
        Json::Value(Json::objectValue),
        nested,
    };
    for (const Json::Value& v : cases) EXPECT_EQ(sgWriteCompact(v), classic(v)) << classic(v);

    Json::Value names;
    // The length 4 keeps the zero byte in the name; without it the name would end after the line
    // feed.
    names[std::string("k\"\n\0", 4)] = 1;
    names["code"] = 0;
    names["Z"] = 2;
    EXPECT_EQ(sgWriteCompact(names), classic(names));
}

TEST(JsonText, BytesAboveAsciiPassUnchanged) {
    const std::string texts[] = {
        "\xD5\xC5\xC8\xFD",                  // GB2312 zhang san
        "\xC4\xE3",                          // GBK ni: not UTF-8
        std::string("\x20\x5F\x09\x4E", 4),  // UTF-16LE with a tab byte
        "\xE5\xBC\xA0\xE4\xB8\x89",          // UTF-8
        "\xFF\xFE\x80\xC0\x80",
    };
    for (const std::string& t : texts) {
        Json::Value v;
        v["n"] = t;
        std::string written = sgWriteCompact(v);
        Json::Value back;
        ASSERT_TRUE(sgParseStrict(written, back)) << written;
        EXPECT_EQ(back["n"].asString(), t);
    }
    Json::Value v;
    // Space and underscore pass as they are, the tab and the zero byte become escapes, and C8 FD
    // stay raw.
    v["name"] = std::string("\x20\x5F\x09\x00\xC8\xFD", 6);
    EXPECT_EQ(sgWriteCompact(v), std::string("{\"name\":\" _\\t\\u0000\xC8\xFD\"}\n"));
}

TEST(JsonText, EnvelopeCarriesRequestBytesToTheCommand) {
    // "pid" of the wrong type is echoed as the request sent it, after the
    // envelope's "data" was read, written and read again.
    const std::string gbk = "\xC4\xE3\xBA\xC3";
    // Cleared so that a callback that does not come cannot pass with an older reply.
    g_reply.clear();
    SealgateEntry(std::make_shared<const PageSettings>(),
                  R"({"interfacetype":0,"id":"bytes","data":{"pcode":4,"pid":")" + gbk + R"("}})",
                  keep, nullptr);
    EXPECT_EQ(g_reply, R"({"certid":null,"code":-2,"pcode":4,"pid":")" + gbk + R"("})");
}

// Wiping overwrites every text in place, at any depth, and keeps the shape:
// the buffers that held a PIN hold zeros, not a freed copy of it.
TEST(JsonText, WipeOverwritesEveryTextInPlace) {
    Json::Value command;
    ASSERT_TRUE(sgParseStrict(
        R"({"ccode":5,"pin":"123456","data":{"list":["secret",7,{"deep":"text"}]},"empty":""})",
        command));
    std::vector<std::pair<const char*, size_t>> held;
    for (const Json::Value* v :
         {&command["pin"], &command["data"]["list"][0], &command["data"]["list"][2]["deep"]}) {
        // getString gives pointers into the value's own buffer, so reading them after the wipe is
        // valid just because the wipe neither frees nor moves the text.
        const char* begin = nullptr;
        const char* end = nullptr;
        ASSERT_TRUE(v->getString(&begin, &end));
        held.emplace_back(begin, static_cast<size_t>(end - begin));
    }
    sgWipeStrings(command);
    for (const auto& text : held)
        EXPECT_EQ(std::string(text.first, text.second), std::string(text.second, '\0'));
    EXPECT_EQ(command["ccode"].asInt(), 5);
    EXPECT_EQ(command["data"]["list"][1].asInt(), 7);
    // Still six characters, now zeros: the contents change and the length does not.
    EXPECT_EQ(command["pin"].asString().size(), 6u);
}
