/*
 * Reduces a Referer URL to its scheme, host and port in lower case, and falls back to "null" when
 * a step finds no usable part.
 */
#include "protocol/RequestContext.h"

#include <cctype>

std::string originOfReferer(const std::string& referer) {
    std::string lower;
    for (char c : referer.substr(0, 8))
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t schemeEnd;
    if (lower.rfind("https://", 0) == 0) schemeEnd = 8;
    else if (lower.rfind("http://", 0) == 0) schemeEnd = 7;
    else return "null";
    size_t end = referer.find_first_of("/?#", schemeEnd);
    std::string authority =
        referer.substr(schemeEnd, end == std::string::npos ? std::string::npos : end - schemeEnd);
    // A user name and password never belong to the origin.
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority = authority.substr(at + 1);
    if (authority.empty()) return "null";
    // Spaces, control characters and bytes outside ASCII make the whole origin "null".
    for (char c : authority) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) return "null";
    }
    std::string host;
    for (char c : authority) host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.substr(0, schemeEnd) + host;
}
