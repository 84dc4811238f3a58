/*
 * Makes text that may not be valid UTF-8 fit to show or store, walking it one sequence at a time.
 * SequenceAt decides how far each step goes, and a byte it refuses is written as \xNN.
 * EscapeForTerminal also spells out control characters and cuts long text, while ValidUtf8 keeps
 * control characters and the full length.
 */
#include "host/text_escape.h"

#include <cstdio>

namespace host {
namespace {

// The length of the well-formed UTF-8 sequence at text[i], or 0 when the
// byte there starts none.
std::size_t SequenceAt(const std::string& text, std::size_t i, char32_t* code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t value = 0, least = 0;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // `least` refuses overlong forms: E0 80 AF decodes to 0x2F, below 0x800. Surrogates and values
  // past 0x10FFFF are not characters either.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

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
    // Tested only while text remains, so exactly maxChars characters are shown whole. The byte
    // count is of the entire text, not the rest.
    if (chars == maxChars) return out + "...(" + std::to_string(text.size()) + " bytes)";
    char32_t code = 0;
    const std::size_t length = SequenceAt(text, i, &code);
    if (length == 0) {
      out += Hex(static_cast<unsigned char>(text[i]));
      i += 1;
    } else {
      // U+0080 to U+009F are controls too, two bytes each: U+009B becomes \xC2\x9B.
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
    ++chars;
  }
  return out;
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t length = SequenceAt(text, i, &code);
    // Only one byte is skipped, so in E2 41 the 41 is still read as A.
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

}  // namespace host
