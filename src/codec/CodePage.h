#pragma once
// The process code page that decides how certificate names reach a page,
// and the character-set conversions behind it.
#include <atomic>
#include <stdexcept>
#include <string>

class CodePage {
public:
    // 65001 UTF-8 (unchanged), 963 GB2312, 0 or less UTF-16LE; anything else
    // behaves like 65001.
    // Atomic: commands that set it and read it run on several threads.
    static std::atomic<int> g_nCodePage;
    static void Set(int codepage);
    // Converts UTF-8 text to the code page's form. Throws
    // ICodec::conversion_error for invalid UTF-8 under UTF-16LE.
    static std::string GetTranslate(const std::string& utf8);
};

class ICodec {
public:
    struct conversion_error : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // Strict UTF-8 decoder (code points up to U+10FFFF); throws conversion_error.
    static std::u32string utf82unicode(const std::string& utf8);
    // Same as Base64::encode64.
    static std::string encode(const std::string& bytes);
    // PEM block: 64-character lines, no line feed after the footer.
    static std::string pemencode(const std::string& der, const std::string& tag);
};

// iconv conversion into a zero-filled buffer; bytes written, or -1.
int code_convert(const char* from, const char* to, const char* in, size_t inlen, char* out,
                 size_t outcap);
// UTF-8 to GB2312 through code_convert.
int u2g(const char* in, size_t inlen, char* out, size_t outcap);
