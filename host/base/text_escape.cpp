/*
 * Makes user text fit for a terminal, a UTF-8 file, JSON or HTML. JsonString and HtmlEscape pass
 * the text through ValidUtf8 first and can then work byte by byte, since the bytes of a longer
 * sequence are all 0x80 or above and never look like a quote or a bracket. EscapeForTerminal walks
 * the sequences itself, because it also counts characters.
 */
#include "host/base/text_escape.h"

#include <algorithm>
#include <cstdio>

#include "platform/wide_string.h"

namespace host {
namespace {

std::string Hex(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\x%02X", b);
  return buf;
}

}  // namespace

std::string EscapeForTerminal(const std::string& text, std::size_t maxChars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Tested before the next character is read, so text of exactly maxChars characters ends the
    // loop first and stays whole.
    if (chars == maxChars) return out + "...(" + std::to_string(text.size()) + " bytes)";
    char32_t code = 0;
    const std::size_t length = platform::Utf8SequenceAt(text, i, &code);
    if (length == 0) {
      out += Hex(static_cast<unsigned char>(text[i]));
      i += 1;
    } else {
      // C1 codes take two bytes in UTF-8 and both are written: U+0085 comes out as \xC2\x85.
      if (code == '\n')
        out += "\\n";
      else if (code == '\t')
        out += "\\t";
      else if (code == '\r')
        out += "\\r";
      else if (code == 0x1B)
        out += "\\e";
      else if (code < 0x20 || code == 0x7F)
        out += Hex(static_cast<unsigned char>(code));
      else if (code >= 0x80 && code <= 0x9F)
        out += Hex(static_cast<unsigned char>(text[i])) + Hex(static_cast<unsigned char>(text[i + 1]));
      else
        out.append(text, i, length);
      i += length;
    }
    // An escape counts as one character, though it can put eight on the line.
    ++chars;
  }
  return out;
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t length = platform::Utf8SequenceAt(text, i, &code);
    // Stepping a single byte lets a valid sequence right after the bad byte still be found.
    if (length == 0) {
      out += Hex(static_cast<unsigned char>(text[i]));
      i += 1;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // The backslash that ValidUtf8 writes is escaped in turn: a stray byte FF becomes \xFF and then
  // \\xFF in the literal.
  for (const char c : ValidUtf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string HtmlEscape(const std::string& text) {
  std::string valid = ValidUtf8(text);
  if (valid.find_first_of("&<>\"'") == std::string::npos &&
      std::none_of(valid.begin(), valid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n'; }))
    return valid;
  std::string out;
  out.reserve(valid.size() + 16);
  for (const char c : valid) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters other than tab and newline are not allowed in
        // an HTML document's text.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') out += "\xEF\xBF\xBD";
        else out += c;
    }
  }
  return out;
}

}  // namespace host
