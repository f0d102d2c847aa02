#pragma once
// Trace lines for the person watching the service's console. Never pass a
// secret (PIN, pass phrase, key) to it.
#include <cstddef>
#include <string>

void sg_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// `text` made fit for one log line: a line break, a tab, a backslash, any
// other control byte and any byte outside ASCII are written as escapes
// (\n, \t, \\, \x1b), so nothing from outside can start a line of its own,
// move the cursor or reorder what a terminal shows. At most `max` bytes of
// `text` are shown, then "...".
std::string PrintableText(const std::string& text, size_t max = 300);
