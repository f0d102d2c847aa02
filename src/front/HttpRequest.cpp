/*
 * Frames one HTTP request out of a growing read buffer and checks its syntax on the way. Parse
 * searches for the blank line that ends the header section, has ParseHead check that section once
 * and work out the body length, then waits until that many bytes have followed. Complete and
 * Refused are final: later calls return the same state without looking at the buffer. Without a
 * Content-Length field the body is empty.
 */
#include "front/HttpRequest.h"

#include <openssl/crypto.h>

#include <cctype>
#include <cstring>

namespace {
// A token character of a method or field name (RFC 9110, 5.6.2).
bool isTokenChar(unsigned char c) {
    // strchr also finds the terminating zero of its list, so a zero byte has to be ruled out
    // first.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isTokenChar(static_cast<unsigned char>(c))) return false;
    return true;
}

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        // Folds A to Z only, so the result does not depend on the locale: 'H' is 72 and becomes
        // 104, which is 'h'.
        if ((x >= 'A' && x <= 'Z' ? x + 32 : x) != (y >= 'A' && y <= 'Z' ? y + 32 : y))
            return false;
    }
    return true;
}

// A request target (RFC 9112, 3.2): a path ("/..."), "*", or an absolute
// URL ("scheme://..."); visible characters and bytes of 0x80 and above, no blanks.
bool isTarget(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return false;
    }
    if (text[0] == '/' || text == "*") return true;
    size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return false;
    for (size_t i = 1; i < colon; ++i) {
        unsigned char u = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(u) && u != '+' && u != '-' && u != '.') return false;
    }
    return true;
}

// "HTTP/" DIGIT "." DIGIT.
bool isVersion(const std::string& text) {
    return text.size() == 8 && text.compare(0, 5, "HTTP/") == 0 && text[5] >= '0' &&
           text[5] <= '9' && text[6] == '.' && text[7] >= '0' && text[7] <= '9';
}

// A field value holds no control characters but the tab.
bool isFieldValue(const std::string& text) {
    for (char c : text) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::string();
    size_t end = text.find_last_not_of(" \t");
    return text.substr(start, end - start + 1);
}
}  // namespace

void WipeString(std::string& text) {
    // Growing to the capacity needs no new allocation and brings the spare bytes within the size,
    // so that the next line overwrites them too.
    text.resize(text.capacity());
    // Unlike a plain memset before a free, this call is not dropped by the optimizer.
    OPENSSL_cleanse(&text[0], text.size());
    std::string().swap(text);
}

std::string HttpRequest::Header(const std::string& name) const {
    // An empty result means either no such field or one with an empty value; HeaderCount tells the
    // two apart.
    for (const auto& field : headers)
        if (sameName(field.first, name)) return field.second;
    return std::string();
}

size_t HttpRequest::HeaderCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& field : headers)
        if (sameName(field.first, name)) ++n;
    return n;
}

void HttpRequest::Wipe() {
    WipeString(body);
    WipeString(target);
}

// Returns the new state, so that a check can record its reason and leave in one statement.
HttpRequestParser::State HttpRequestParser::Refuse(const char* reason) {
    m_reason = reason;
    return m_state = State::Refused;
}

HttpRequestParser::State HttpRequestParser::Parse(const std::string& buffer) {
    if (m_state != State::Partial) return m_state;
    if (!m_headRead) {
        size_t end = buffer.find("\r\n\r\n", m_scanned);
        if (end == std::string::npos) {
            // The end may straddle what comes next: look again at the last three bytes.
            m_scanned = buffer.size() > 3 ? buffer.size() - 3 : 0;
            return State::Partial;
        }
        m_headRead = true;
        // ParseHead answers Partial when the header section is good; whether the request is
        // complete is decided below, from the body length it has set.
        if (ParseHead(buffer, end) == State::Refused) return m_state;
    }
    // The body start never lies past the buffer's end, because the header end was found and the
    // buffer only grows, so the subtraction cannot wrap. A length of 0 completes at once.
    if (buffer.size() - m_bodyStart < m_bodyLength) return State::Partial;
    // This is a copy: wiping the request later leaves the caller's buffer as it is.
    m_request.body.assign(buffer, m_bodyStart, m_bodyLength);
    return m_state = State::Complete;
}

HttpRequestParser::State HttpRequestParser::ParseHead(const std::string& buffer, size_t end) {
    m_bodyStart = end + 4;
    // Always found, since the header end itself begins with a line end. A buffer that opens with
    // one gives an empty line and is refused.
    size_t lineEnd = buffer.find("\r\n");
    const std::string line = buffer.substr(0, lineEnd);
    size_t b1 = line.find(' ');
    // With no first blank there is no second either. A third blank ends up in the version, which
    // isVersion then refuses.
    size_t b2 = b1 == std::string::npos ? b1 : line.find(' ', b1 + 1);
    if (line.empty()) return Refuse("no request line");
    if (b2 == std::string::npos) return Refuse("the request line is not method, target, version");
    m_request.method = line.substr(0, b1);
    m_request.target = line.substr(b1 + 1, b2 - b1 - 1);
    m_request.version = line.substr(b2 + 1);
    if (!isToken(m_request.method) || !isTarget(m_request.target) || !isVersion(m_request.version))
        return Refuse("the request line is not method, target, version");

    bool hasLength = false;
    // Stops at the blank line. For "GET / HTTP/1.1" with no fields, the line end and the header
    // end are both 14 and the body starts at 18, so pos is 16 and the loop does not run.
    for (size_t pos = lineEnd + 2; pos < m_bodyStart - 2;) {
        size_t eol = buffer.find("\r\n", pos);
        const std::string field = buffer.substr(pos, eol - pos);
        pos = eol + 2;
        // No blank before the colon, and no line folded onto the one before.
        size_t colon = field.find(':');
        if (colon == std::string::npos || !isToken(field.substr(0, colon)))
            return Refuse("a header line is not a name, a colon and a value");
        std::string value = field.substr(colon + 1);
        if (!isFieldValue(value)) return Refuse("a header value holds control characters");
        m_request.headers.emplace_back(field.substr(0, colon), trimmed(value));
    }

    for (const auto& [name, value] : m_request.headers) {
        if (sameName(name, "Transfer-Encoding"))
            return Refuse("Transfer-Encoding (only Content-Length frames a body)");
        if (!sameName(name, "Content-Length")) continue;
        // One field of plain decimal digits: a list or a repeat is refused,
        // whether its values agree or not.
        if (hasLength) return Refuse("Content-Length more than once");
        hasLength = true;
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
            return Refuse("Content-Length not a number that fits");
        // Room is what the limit leaves after the header section, and 0 when that section alone
        // fills it. With a limit of 1000 and a body start of 200 it is 800: "900" is read as 9,
        // 90, 900 and refused at the last digit. Checking after each digit ends a long number
        // early.
        const size_t room = m_limit > m_bodyStart ? m_limit - m_bodyStart : 0;
        size_t length = 0;
        for (char c : value) {
            length = length * 10 + static_cast<size_t>(c - '0');
            if (length > room) return Refuse("Content-Length not a number that fits");
        }
        m_bodyLength = length;
    }
    return State::Partial;
}
