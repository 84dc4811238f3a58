/*
 * Converts text between UTF-8, UTF-16 and little-endian bytes. Both UTF directions work one code
 * point at a time: a decoding step yields a code point, or U+FFFD for malformed input, and an
 * append helper encodes it, so bad input never stops a conversion. The byte forms carry code units
 * over unchanged, so unpaired surrogates survive there.
 */
#include "platform/wide_string.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // The 20 bits left after the subtraction split ten and ten: U+1F600 leaves 0xF600, giving
    // 0xD83D and then 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// Requires at < utf8.size(), as the lead byte is read unchecked. *code is written only on success.
std::size_t Utf8SequenceAt(std::string_view utf8, std::size_t at, char32_t* code) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
  const unsigned char lead = byte(at);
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
  // Must come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (at + length > utf8.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(at + k) & 0x3F);
  }
  // The bit patterns alone admit overlong forms and surrogates: E0 80 80 decodes to 0, below the
  // least value 0x800, and ED A0 80 to 0xD800.
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t length = Utf8SequenceAt(utf8, i, &cp);
    AppendUtf16(out, length == 0 ? kReplacement : cp);
    // Skipping a single byte after a failure keeps a valid sequence right behind it: E2 41 gives
    // U+FFFD, then "A".
    i += length == 0 ? 1 : length;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

CByteArray ToUtf16LeBytes(std::u16string_view text) {
  CByteArray bytes;
  bytes.SetSize(static_cast<int>(text.size() * 2));
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Shifting by value, not copying memory, makes the order independent of the host's.
    bytes[static_cast<int>(2 * i)] = static_cast<BYTE>(text[i] & 0xFF);
    bytes[static_cast<int>(2 * i + 1)] = static_cast<BYTE>(text[i] >> 8);
  }
  return bytes;
}

std::u16string FromUtf16LeBytes(const BYTE* bytes, std::size_t count) {
  std::u16string text = WithStorage("string storage", [&] { return std::u16string(count / 2, u'\0'); });
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return text;
}

}  // namespace platform
