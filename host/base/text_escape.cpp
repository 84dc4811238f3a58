#include "host/base/text_escape.h"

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
    if (chars == maxChars) return out + "...(" + std::to_string(text.size()) + " bytes)";
    char32_t code = 0;
    const std::size_t length = platform::Utf8SequenceAt(text, i, &code);
    if (length == 0) {
      out += Hex(static_cast<unsigned char>(text[i]));
      i += 1;
    } else {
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
    const std::size_t length = platform::Utf8SequenceAt(text, i, &code);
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
