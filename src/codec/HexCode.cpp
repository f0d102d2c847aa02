/*
 * Writes bytes as hex digit pairs and reads them back, with hex2val giving the value of each
 * character for decode.
 */
#include "codec/HexCode.h"

std::string HexCode::encode(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

int HexCode::hex2val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return static_cast<unsigned char>(c);
}

std::string HexCode::decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    // The mask keeps the low byte when non-digits push the sum past 255: "zz" gives 122 * 16 + 122
    // = 2074, stored as 0x1A.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>((hex2val(text[i]) * 16 + hex2val(text[i + 1])) & 0xFF);
    return out;
}
