/*
 * Converts bytes to Base64 and back with one alphabet, from which the reverse lookup table is
 * built during static initialisation. Encoding gathers three bytes into a 24-bit number and cuts
 * it into four 6-bit indexes; decoding looks each character up and joins the bits again. Both
 * directions only read the two tables, so calls share no changing state.
 */
#include "codec/Base64.h"

#include <array>

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::array<int, 256> makeTable() {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
const std::array<int, 256> kTable = makeTable();
}  // namespace

std::string Base64::encode64(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size(), i = 0;
    for (; i + 3 <= n; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A single left-over byte fills the top 8 of the 24 bits: "M" (0x4D) gives the indexes 19 and
    // 16, hence "TQ==".
    if (n - i == 1) {
        unsigned v = p[i] << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string Base64::decode64(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    auto val = [](char c) { return kTable[static_cast<unsigned char>(c)]; };
    // A lone last character carries six bits, too few for a byte, so the condition drops it.
    for (size_t i = 0; i + 1 < text.size(); i += 4) {
        // Arithmetic on -1 for foreign characters is the decoder's documented
        // behaviour: the affected bytes come out wrong, nothing fails.
        int v1 = val(text[i]), v2 = val(text[i + 1]);
        out += static_cast<char>((v1 * 4 + (v2 >> 4)) & 0xFF);
        if (i + 2 >= text.size()) break;
        if (text[i + 2] == '=') break;
        int v3 = val(text[i + 2]);
        // The mask removes the bits of v2 that went into the byte before: in "TWE=", 22 * 16 + 1 =
        // 353 leaves 97, "a".
        out += static_cast<char>((v2 * 16 + (v3 >> 2)) & 0xFF);
        if (i + 3 >= text.size()) break;
        if (text[i + 3] == '=') break;
        int v4 = val(text[i + 3]);
        out += static_cast<char>((v3 * 64 + v4) & 0xFF);
    }
    return out;
}
