/*
 * Turns UTF-8 text into the form the process-wide code page asks for, and holds the conversions
 * this needs. GetTranslate picks the path: its own UTF-8 decoder for UTF-16LE, iconv through u2g
 * and code_convert for GB2312, or the text unchanged. The decoder reports bad input by throwing,
 * while the iconv path reports it by a negative count. The PEM and Base64 helpers do not depend on
 * the code page.
 */
#include "codec/CodePage.h"

#include <iconv.h>

#include <cstring>
#include <vector>

#include "codec/Base64.h"

std::atomic<int> CodePage::g_nCodePage{65001};

void CodePage::Set(int codepage) { g_nCodePage = codepage; }

std::string CodePage::GetTranslate(const std::string& utf8) {
    if (g_nCodePage <= 0) {
        std::string out;
        for (char32_t cp : ICodec::utf82unicode(utf8)) {
            // Low 16 bits only: no surrogate pairs, as pages have always received.
            out += static_cast<char>(cp & 0xFF);
            // Low byte first: U+4E2D goes out as 2D 4E.
            out += static_cast<char>((cp >> 8) & 0xFF);
        }
        return out;
    }
    if (g_nCodePage == 963) {
        std::vector<char> buf(4096, 0);
        int n = u2g(utf8.data(), utf8.size(), buf.data(), buf.size() - 1);
        // Empty input, a character GB2312 lacks and a result over 4095 bytes all end here as an
        // empty string.
        if (n <= 0) return std::string();
        return std::string(buf.data(), static_cast<size_t>(n));
    }
    return utf8;
}

std::u32string ICodec::utf82unicode(const std::string& utf8) {
    std::u32string out;
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    size_t n = utf8.size(), i = 0;
    while (i < n) {
        unsigned char c = p[i];
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else throw conversion_error("invalid UTF-8 lead byte");
        // Must come before the continuation loop, which reads up to p[i + len - 1].
        if (i + len > n) throw conversion_error("truncated UTF-8 sequence");
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) throw conversion_error("invalid UTF-8 continuation");
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Smallest code point for each sequence length, which refuses overlong forms: C0 AF
        // decodes to 0x2F, below the 0x80 that two bytes require.
        static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw conversion_error("invalid UTF-8 code point");
        out += cp;
        i += len;
    }
    return out;
}

std::string ICodec::encode(const std::string& bytes) { return Base64::encode64(bytes); }

std::string ICodec::pemencode(const std::string& der, const std::string& tag) {
    std::string b64 = Base64::encode64(der);
    std::string body;
    body.reserve(b64.size() + b64.size() / 64 + 1);
    for (size_t i = 0; i < b64.size(); i += 64) {
        body.append(b64, i, 64);
        // Only full lines get their line feed here. With 100 characters the last 36 are left
        // without one, and the check before the footer adds it.
        if (i + 64 <= b64.size()) body += '\n';
    }
    std::string out = "-----BEGIN " + tag + "-----\n" + body;
    if (out.back() != '\n') out += '\n';
    out += "-----END " + tag + "-----";
    return out;
}

int code_convert(const char* from, const char* to, const char* in, size_t inlen, char* out,
                 size_t outcap) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    std::memset(out, 0, outcap);
    char* inp = const_cast<char*>(in);
    char* outp = out;
    size_t inleft = inlen, outleft = outcap;
    size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    // Closed before the result is looked at, so that a failed conversion releases the descriptor
    // too.
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return -1;
    return static_cast<int>(outcap - outleft);
}

int u2g(const char* in, size_t inlen, char* out, size_t outcap) {
    // Source set first, then target; iconv_open takes them the other way round.
    return code_convert("utf-8", "gb2312", in, inlen, out, outcap);
}
