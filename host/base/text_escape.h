// Text from the user (a preset text, an option's value) on its way to a
// terminal or into a file that promises UTF-8.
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

}  // namespace host
