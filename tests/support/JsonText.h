#pragma once
// JSON text as the pages send and receive it.
#include <json/json.h>

#include <string>

namespace testsupport {

// `text` parsed; when it is no JSON, the string "unparsable: " + text, so
// that a check that reads a member fails loudly and shows what came back.
Json::Value parseJson(const std::string& text);
// One line, no spaces between members, members in name order: the form the
// service writes its replies in.
std::string compact(const Json::Value& value);

}  // namespace testsupport
