/*
 * Converts between text and JsonCpp values, reporting a parse failure as a string value instead of
 * an exception.
 */
#include "JsonText.h"

#include <sstream>

namespace testsupport {

Json::Value parseJson(const std::string& text) {
    Json::Value v;
    Json::CharReaderBuilder rb;
    std::istringstream in(text);
    std::string errs;
    if (!Json::parseFromStream(rb, in, &v, &errs)) return Json::Value("unparsable: " + text);
    return v;
}

std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder wb;
    // Empty indentation also suppresses the line breaks.
    wb["indentation"] = "";
    return Json::writeString(wb, value);
}

}  // namespace testsupport
