#include "protocol/JsonText.h"

// The wire form of every reply is the classic reader's and compact writer's;
// their replacements differ in details pages can see, so the classic ones
// stay despite their deprecation.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

bool sgParseStrict(const std::string& text, Json::Value& out) {
    Json::Reader reader(Json::Features::strictMode());
    out = Json::Value();
    return reader.parse(text.data(), text.data() + text.size(), out, false);
}

std::string sgWriteCompact(const Json::Value& value) {
    Json::FastWriter writer;
    return writer.write(value);
}

Json::Value sgEcho(const Json::Value& command, const char* name) {
    return command.isMember(name) ? command[name] : Json::Value();
}
