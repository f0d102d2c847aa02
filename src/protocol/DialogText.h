#pragma once
// What the dialogs show of text that a page or a certificate wrote, and of
// the page's origin, so that neither can pass for the service's own words.
#include <string>

namespace DialogText {
// The longest piece of outside text a dialog shows, in characters.
constexpr size_t kMaxChars = 64;

// `text` on one line between double quotes: control characters (line breaks
// included) and the characters that reorder text on screen (bidirectional
// embeddings, overrides, isolates and marks) are dropped, a double quote
// inside becomes a single one, bytes that are not UTF-8 become U+FFFD, and
// past kMaxChars characters it is cut and ends in "…".
std::string Quoted(const std::string& text);

// How a dialog names the page: "The web page https://host[:port]" with the
// scheme, host and port read from `origin`; "A page with no web address (a
// local file)" for "null"; else "A page with the unreadable address "…""
// (quoted as above).
std::string PageName(const std::string& origin);
}  // namespace DialogText
