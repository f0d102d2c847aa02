/*
 * Takes one HTTP request apart and answers questions about it. Attach splits the header into
 * lines, reads the request line, then either copies the POST body or hands a GET target to
 * ParseRequestUrl, which fills the parameter map and replaces "str" with its decrypted form. The
 * header lines sit in a vector at file scope that all request objects share, and Attach appends to
 * it, so Dettach has to run before the next request is attached.
 */
#include "front/CHttpRequest.h"

#include <cctype>
#include <cstring>
#include <exception>

#include "front/CHttpRequestAuthenticaor.h"
#include "front/CHttpUrl.h"
#include "protocol/JsonText.h"
#include "protocol/RequestContext.h"

std::vector<std::string> m_vHeader;

// Expects digits only and does not check for them. Empty text gives 0, and long texts wrap modulo
// 2^32: "4294967297" gives 1.
int DecstringToInt(const std::string& text) {
    unsigned value = 0;  // unsigned: wraps instead of overflowing on long texts
    for (char c : text) value = value * 10 + static_cast<unsigned>(c - '0');
    return static_cast<int>(value);
}

int CHttpRequest::Attach(const char* data) { return Attach(data, std::strlen(data)); }

int CHttpRequest::Attach(const char* data, size_t len) {
    // This and m_pContentPos point into the caller's buffer, so they are valid only as long as it
    // is; the other members are copies.
    m_pDataPos = data;
    const std::string text(data, len);
    size_t headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos) return kNoHeaderEnd;
    m_pContentPos = data + headerEnd + 4;

    for (size_t pos = 0;;) {
        size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos) break;
        std::string line = text.substr(pos, eol - pos);
        if (line.empty()) break;
        // The match is case-sensitive and includes the blank; 16 is the length of the searched
        // text. If several lines match, the last one wins.
        size_t cl = line.find("Content-Length: ");
        if (cl != std::string::npos) m_strContentLength = line.substr(cl + 16);
        else if (line == "Connection: keep-alive") m_bConnectionKeepAlive = true;
        m_vHeader.push_back(line);
        pos = eol + 2;
    }
    if (m_vHeader.empty()) return kNoHeaderLine;

    const std::string& first = m_vHeader.front();
    size_t b1 = first.find(' ');
    if (b1 == std::string::npos) return kNoFirstBlank;
    size_t b2 = first.find(' ', b1 + 1);
    if (b2 == std::string::npos) return kNoSecondBlank;
    m_strRequestMethod = first.substr(0, b1);
    m_strUrl = first.substr(b1 + 1, b2 - b1 - 1);
    m_strClientVersion = first.substr(b2 + 1);

    if (m_strRequestMethod == "POST") {
        if (m_strContentLength.empty()) return kUnsupported;
        // Going back through unsigned keeps a length above INT_MAX from turning into a huge size_t
        // by sign extension.
        size_t want = static_cast<unsigned>(DecstringToInt(m_strContentLength));
        size_t have = len - (headerEnd + 4);
        // The smaller of the two lengths, so the copy stays inside the buffer when fewer bytes
        // arrived than announced.
        m_strPostData.assign(m_pContentPos, want < have ? want : have);
        return kParsed;
    }
    if (m_strRequestMethod == "GET") {
        // The result is not used: a GET counts as parsed with or without a query.
        ParseRequestUrl(m_strUrl);
        return kParsed;
    }
    return kUnsupported;
}

void CHttpRequest::Dettach() {
    m_pDataPos = nullptr;
    m_pContentPos = nullptr;
    m_vHeader.clear();
    m_mapGetPara.clear();
    m_strRequestMethod.clear();
    m_strUrl.clear();
    m_strClientVersion.clear();
    m_strContentLength.clear();
    m_strPostData.clear();
    m_bConnectionKeepAlive = false;
}

std::string CHttpRequest::GetHeader(const std::string& name) const {
    // Starts at 1 because entry 0 is the request line. The first header with a matching name wins.
    for (size_t i = 1; i < m_vHeader.size(); ++i) {
        const std::string& line = m_vHeader[i];
        size_t colon = line.find(':');
        // Comparing the colon's position with the name's length skips lines without a colon and
        // keeps the loop below inside both strings.
        if (colon != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < colon && same; ++k)
            same = std::tolower(static_cast<unsigned char>(line[k])) ==
                   std::tolower(static_cast<unsigned char>(name[k]));
        if (!same) continue;
        size_t start = line.find_first_not_of(" \t", colon + 1);
        if (start == std::string::npos) return std::string();
        size_t end = line.find_last_not_of(" \t");
        return line.substr(start, end - start + 1);
    }
    return std::string();
}

std::string CHttpRequest::GetOrigin() const {
    std::string origin = GetHeader("Origin");
    if (!origin.empty()) {
        // Browsers send the serialized origin; anything with a path or blanks is not one.
        for (char c : origin) {
            unsigned char u = static_cast<unsigned char>(c);
            // A malformed Origin ends the search here; Referer is consulted only when Origin is
            // missing or empty.
            if (u <= 0x20 || u >= 0x7f) return "null";
        }
        return origin;
    }
    std::string referer = GetHeader("Referer");
    return referer.empty() ? std::string("null") : originOfReferer(referer);
}

std::string CHttpRequest::QueryRequestPara(const std::string& name) const {
    auto it = m_mapGetPara.find(name);
    return it == m_mapGetPara.end() ? std::string() : it->second;
}

// Returns 0 without a query, -1 when "str" does not parse as JSON, and 1 once "str" has been
// replaced.
int CHttpRequest::ParseRequestUrl(const std::string& target) {
    // Decoding comes before splitting: an encoded "&" or "=" separates too.
    std::string decoded = CHttpUrl().DecodeUrl(target);
    size_t q = decoded.find('?');
    if (q == std::string::npos) return 0;

    for (size_t pos = q + 1;;) {
        size_t amp = decoded.find('&', pos);
        std::string piece =
            decoded.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = piece.find('=');
        if (eq == std::string::npos) break;  // this piece and all later ones are ignored
        // Splits at the first "=", so "a=b=c" stores "b=c" under "a". A repeated name keeps its
        // last value.
        m_mapGetPara[piece.substr(0, eq)] = piece.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }

    auto strIt = m_mapGetPara.find("str");
    const std::string str = strIt == m_mapGetPara.end() ? std::string() : strIt->second;
    Json::Value form;
    try {
        if (!sgParseStrict(str, form)) return -1;
    } catch (const std::exception&) {
        return -1;
    }
    auto member = [&form](const char* name) -> std::string {
        // Looking up a member by name is an error in JsonCpp on a value such as an array or a
        // number, so those read as empty.
        if (!form.isObject()) return std::string();
        const Json::Value& v = form[name];
        // Only texts count; any other member type reads as empty.
        return v.isString() ? v.asString() : std::string();
    };
    CHttpRequestAuthenticaor auth;
    auth.InitAuthenticaor(member("rankey"), member("datab"), member("datac"));
    std::string plain;
    auth.Decrypt(plain);
    auth.ResetAuthenticaor();
    // From here on QueryRequestPara("str") answers the decrypted text instead of the JSON that was
    // sent.
    m_mapGetPara["str"] = plain;
    return 1;
}

// Accepts identifiers joined by dots, up to 128 bytes: "cb.x1" passes, while "1a", ".a" and "a..b"
// do not.
bool IsCallbackName(const std::string& name) {
    if (name.empty() || name.size() > 128) return false;
    bool start = true;  // at the first character of an identifier
    for (char c : name) {
        const bool letter =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
        const bool digit = c >= '0' && c <= '9';
        if (c == '.') {
            if (start) return false;
            start = true;
        } else if (letter || (digit && !start)) {
            start = false;
        } else {
            return false;
        }
    }
    // Still being at a start means the name ended in a dot, as in "a.".
    return !start;
}
