/*
 * Prints trace lines to standard output, flushing each one, and escapes text so that it stays on
 * one line.
 */
#include "codec/Trace.h"

#include <cstdarg>
#include <cstdio>

void sg_trace(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // One line at a time: threads tracing together do not mix their lines.
    flockfile(stdout);
    std::vfprintf(stdout, fmt, ap);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    funlockfile(stdout);
    va_end(ap);
}

std::string PrintableText(const std::string& text, size_t max) {
    std::string out;
    // The limit counts bytes of the input; escapes can make the result up to four times as long,
    // plus the dots.
    const size_t shown = text.size() < max ? text.size() : max;
    for (size_t i = 0; i < shown; ++i) {
        // Unsigned, so that bytes from 0x80 up meet the c >= 0x7f test instead of comparing as
        // negative.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < text.size()) out += "...";
    return out;
}
