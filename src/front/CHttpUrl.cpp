/*
 * Converts text to percent-encoding and back. EncodeUrl writes a blank as "%20" and "+" as "%2B",
 * so DecodeUrl, which reads a bare "+" as a blank, restores any encoded text exactly.
 */
#include "front/CHttpUrl.h"

namespace {
int upperHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Lower-case digits count as no digits: "%2f" decodes to "2f".
    return -1;
}
}  // namespace

std::string CHttpUrl::EncodeUrl(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char above 0x7F would index outside the digit table.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string CHttpUrl::DecodeUrl(const std::string& text) {
    std::string out;
    // Only a raw zero byte ends the text; an encoded "%00" yields a zero byte and decoding goes
    // on.
    size_t end = text.find('\0');
    if (end == std::string::npos) end = text.size();
    out.reserve(end);
    for (size_t i = 0; i < end; ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 1 >= end) {  // a final "%" survives
                out += c;
                continue;
            }
            int hi = upperHex(text[i + 1]);
            int lo = i + 2 < end ? upperHex(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                // "%41" gives 4 * 16 + 1 = 65, the letter A.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
            }
            // otherwise the "%" is dropped and what follows is read normally
        } else if (c == '+') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}
