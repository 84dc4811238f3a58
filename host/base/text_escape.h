// Text from the user (a preset text, an option's value, a file name) on its
// way to a terminal or into a file that promises UTF-8: a message line, a
// PNG text, a JSON string, HTML.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// For a message line: control characters (C0, DEL, C1) as \n, \t, \r, \e
// or \xHH, bytes that are no UTF-8 as \xHH, and text longer than maxChars
// characters cut there, with "..." and the full length in bytes after it
// ("...(100000 bytes)"). Everything else passes as typed.
std::string EscapeForTerminal(const std::string& text, std::size_t maxChars);

// Valid UTF-8 with every byte that is not part of a well-formed sequence
// (stray continuation bytes, overlong forms, surrogates, values above
// U+10FFFF, cut sequences) written as the four characters \xHH.
std::string ValidUtf8(const std::string& text);

// A JSON string literal of ValidUtf8(text): quotes, backslashes and control
// characters (C0 and DEL as \u00XX) escaped.
std::string JsonString(const std::string& text);

// ValidUtf8(text) with & < > " ' as character references, and control
// characters other than tab and newline (which HTML text may not hold) as
// U+FFFD.
std::string HtmlEscape(const std::string& text);

}  // namespace host
