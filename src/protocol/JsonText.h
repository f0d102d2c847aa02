#pragma once
// The one place where command texts are read and replies written, so that
// every reader is strict in the same way and every reply has the same form.
#include <json/json.h>

#include <string>

// Strict reading: the root must be an object or an array, no comments;
// whatever follows the root value is ignored. False when the text does not
// parse. The reader's own exceptions (nesting deeper than 1,000 levels)
// propagate to the caller.
bool sgParseStrict(const std::string& text, Json::Value& out);

// Compact form: no blanks, members in ascending byte order of their names,
// ending in a newline. Texts keep their bytes: only the quote, the backslash
// and control characters are escaped (as the classic compact writer does),
// so ASCII output is byte for byte the classic writer's.
std::string sgWriteCompact(const Json::Value& value);

// A member copied into a reply as the request sent it (null when absent).
Json::Value sgEcho(const Json::Value& command, const char* name);

// Overwrites the bytes of every text in `value` (members and elements, all
// the way down) with zeros, in place: for commands that carried a PIN or
// data, once they are answered.
void sgWipeStrings(Json::Value& value);
