/*
 * Turns text from pages and certificates into strings that a dialog can show. Quoted walks its
 * input one character at a time: nextChar decodes, dropped filters, and appendUtf8 encodes again
 * what is kept. PageName answers for "null" and empty origins first, then tries the strict
 * parsedOrigin, whose empty result sends the raw origin through Quoted instead. No state is kept
 * between calls.
 */
#include "protocol/DialogText.h"

#include <cctype>

#include "protocol/Access.h"

namespace {
// Decodes one UTF-8 character at `i` (advancing `i`); U+FFFD for a byte
// that does not start a well-formed, shortest-form sequence.
unsigned nextChar(const std::string& s, size_t& i) {
    // The cast matters where char is signed: a byte such as 0xE4 would otherwise be negative and
    // pass the ASCII test below.
    const auto byte = [&s](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned c = byte(i++);
    if (c < 0x80) return c;
    int more;
    unsigned min;
    // C0 and C1 are left out because they could only start overlong forms. `min` is the smallest
    // value that needs this many bytes. E4 B8 AD gives 0x4, then 0x138, then 0x4E2D.
    if (c >= 0xC2 && c <= 0xDF) more = 1, c &= 0x1F, min = 0x80;
    else if (c >= 0xE0 && c <= 0xEF) more = 2, c &= 0x0F, min = 0x800;
    else if (c >= 0xF0 && c <= 0xF4) more = 3, c &= 0x07, min = 0x10000;
    else return 0xFFFD;
    // `i` moves past the continuation bytes only on success. After a broken sequence, decoding
    // resumes right behind its first byte, so a quote or line break there is still seen and
    // treated.
    size_t k = i;
    for (int n = 0; n < more; ++n, ++k) {
        if (k >= s.size() || (byte(k) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (byte(k) & 0x3F);
    }
    // E0 80 A2 would decode to 0x22, a double quote; being below 0x800 it becomes U+FFFD.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0xFFFD;
    i = k;
    return c;
}

void appendUtf8(std::string& out, unsigned c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool dropped(unsigned c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||       // C0, DEL, C1 controls
           c == 0x061C || c == 0x200E || c == 0x200F ||  // bidirectional marks
           (c >= 0x202A && c <= 0x202E) ||               // embeddings and overrides
           (c >= 0x2066 && c <= 0x2069) ||               // isolates
           c == 0x2028 || c == 0x2029;                   // line and paragraph separators
}

bool isDigits(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "scheme://host[:port]" read from an origin, lower-cased; empty when it is
// not an http(s) origin with a DNS name or an IP address for a host.
std::string parsedOrigin(const std::string& origin) {
    std::string lower;
    for (char c : origin) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t schemeEnd;
    if (lower.rfind("https://", 0) == 0) schemeEnd = 8;
    else if (lower.rfind("http://", 0) == 0) schemeEnd = 7;
    else return std::string();
    const size_t end = lower.find_first_of("/?#", schemeEnd);
    std::string authority =
        lower.substr(schemeEnd, end == std::string::npos ? end : end - schemeEnd);
    if (authority.find('@') != std::string::npos) return std::string();
    std::string host = authority, port;
    bool hasPort = false;
    if (!host.empty() && host[0] == '[') {
        const size_t close = host.find(']');
        // The first character after "[" that is not hex, colon or dot must be the closing bracket
        // itself.
        if (close == std::string::npos || host.find_first_not_of("0123456789abcdef:.", 1) != close)
            return std::string();
        if (close + 1 < host.size()) {
            if (host[close + 1] != ':') return std::string();
            hasPort = true;
            port = host.substr(close + 2);
        }
        host.resize(close + 1);
    } else {
        // Cut at the first colon: "a:1:2" leaves "1:2" as the port, which isDigits refuses.
        const size_t colon = host.find(':');
        if (colon != std::string::npos) {
            hasPort = true;
            port = host.substr(colon + 1);
            host.resize(colon);
        }
        if (!Access::IsDnsLabels(host)) return std::string();
    }
    // hasPort tells "a.example:" from "a.example": the first has an empty port and is refused.
    if (hasPort && !isDigits(port)) return std::string();
    return lower.substr(0, schemeEnd) + host + (port.empty() ? "" : ":" + port);
}
}  // namespace

namespace DialogText {
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    size_t chars = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned c = nextChar(text, i);
        if (dropped(c)) continue;
        // Tested only once a further visible character turns up, so exactly 64 characters stay
        // whole and a 65th brings the ellipsis. Dropped characters do not count.
        if (chars == kMaxChars) {
            out += "\xE2\x80\xA6";  // …
            break;
        }
        appendUtf8(out, c == '"' ? '\'' : c);
        ++chars;
    }
    return out + "\"";
}

std::string PageName(const std::string& origin) {
    if (origin == "null" || origin.empty()) return "A page with no web address (a local file)";
    const std::string parsed = parsedOrigin(origin);
    if (!parsed.empty()) return "The web page " + parsed;
    return "A page with the unreadable address " + Quoted(origin);
}
}  // namespace DialogText
