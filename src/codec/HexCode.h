#pragma once
#include <string>

class HexCode {
public:
    // Two digits per byte, high nibble first.
    static std::string encode(const std::string& bytes, bool upper);
    // Pairs of digits from the start; an odd last character is ignored.
    // Never fails: a non-digit counts as its own character code.
    static std::string decode(const std::string& text);
    static int hex2val(char c);
};
