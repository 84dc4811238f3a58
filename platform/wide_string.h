// UTF-16 wide strings and the conversions to and from UTF-8, the encoding of
// the host's command line and terminal. Code units are stored in host byte
// order; ToUtf16LeBytes/FromUtf16LeBytes give the little-endian wire form.
#pragma once

#include <string>
#include <string_view>

#include "platform/array.h"
#include "platform/exceptions.h"
#include "platform/types.h"

// Copies obtain their storage through platform::WithStorage: exhausted
// storage raises CMemoryException.
class CStringW {
 public:
  CStringW() = default;
  CStringW(const char16_t* text)  // NOLINT: implicit like the framework's string
      : m_text(platform::WithStorage("string storage", [&] { return std::u16string(text); })) {}
  explicit CStringW(std::u16string text) : m_text(std::move(text)) {}
  CStringW(const CStringW& other) : m_text(platform::WithStorage("string storage", [&] { return other.m_text; })) {}
  CStringW(CStringW&&) noexcept = default;
  CStringW& operator=(const CStringW& other) {
    if (this != &other) platform::WithStorage("string storage", [&] { m_text = other.m_text; });
    return *this;
  }
  CStringW& operator=(CStringW&&) noexcept = default;

  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  const WCHAR* GetString() const { return m_text.c_str(); }
  const std::u16string& Str() const { return m_text; }

  bool operator==(const CStringW& other) const { return m_text == other.m_text; }

 private:
  std::u16string m_text;
};

namespace platform {

// The length of the well-formed UTF-8 sequence at utf8[at] (1 to 4), its
// code point in *code; 0 when the byte there starts none (a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF,
// a sequence cut by the end).
std::size_t Utf8SequenceAt(std::string_view utf8, std::size_t at, char32_t* code);

// Invalid UTF-8 sequences become U+FFFD, one for each byte that starts no
// well-formed sequence; the result never fails.
std::u16string Utf8ToUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// Little-endian bytes of the code units, no terminator.
CByteArray ToUtf16LeBytes(std::u16string_view text);
// byte count / 2 code units (an odd last byte is ignored). Exhausted storage
// raises CMemoryException.
std::u16string FromUtf16LeBytes(const BYTE* bytes, std::size_t count);

}  // namespace platform
