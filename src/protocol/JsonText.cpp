#include "protocol/JsonText.h"

#include <openssl/crypto.h>

// Commands are read by the classic strict reader; its replacement differs in
// details pages can see, so the classic one stays despite its deprecation.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

bool sgParseStrict(const std::string& text, Json::Value& out) {
    Json::Reader reader(Json::Features::strictMode());
    out = Json::Value();
    return reader.parse(text.data(), text.data() + text.size(), out, false);
}

namespace {
// A text in quotes with its bytes as they are: only the quote, the
// backslash and control characters are escaped, in the classic compact
// writer's spelling. Bytes of 0x80 and above pass unchanged, so GB2312,
// UTF-16LE or any other bytes reach the page exactly as the token or the
// request gave them.
void appendQuoted(std::string& out, const char* text, size_t length) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

void appendValue(std::string& out, const Json::Value& value) {
    switch (value.type()) {
        case Json::nullValue: out += "null"; break;
        case Json::intValue: out += Json::valueToString(value.asLargestInt()); break;
        case Json::uintValue: out += Json::valueToString(value.asLargestUInt()); break;
        case Json::realValue: out += Json::valueToString(value.asDouble()); break;
        case Json::booleanValue: out += value.asBool() ? "true" : "false"; break;
        case Json::stringValue: {
            const char* begin = nullptr;
            const char* end = nullptr;
            if (value.getString(&begin, &end))
                appendQuoted(out, begin, static_cast<size_t>(end - begin));
            break;
        }
        case Json::arrayValue:
            out += '[';
            for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
                if (i > 0) out += ',';
                appendValue(out, value[i]);
            }
            out += ']';
            break;
        case Json::objectValue: {
            out += '{';
            bool first = true;
            // Member names come back sorted by byte value.
            for (const std::string& name : value.getMemberNames()) {
                if (!first) out += ',';
                first = false;
                appendQuoted(out, name.data(), name.size());
                out += ':';
                appendValue(out, value[name]);
            }
            out += '}';
            break;
        }
    }
}
}  // namespace

std::string sgWriteCompact(const Json::Value& value) {
    std::string out;
    appendValue(out, value);
    out += '\n';
    return out;
}

Json::Value sgEcho(const Json::Value& command, const char* name) {
    return command.isMember(name) ? command[name] : Json::Value();
}

void sgWipeStrings(Json::Value& value) {
    if (value.isString()) {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (value.getString(&begin, &end) && end > begin)
            OPENSSL_cleanse(const_cast<char*>(begin), static_cast<size_t>(end - begin));
    } else if (value.isArray() || value.isObject()) {
        for (Json::Value& member : value) sgWipeStrings(member);
    }
}
