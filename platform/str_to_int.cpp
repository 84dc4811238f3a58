/*
 * Parses decimal text in one pass: white space, sign, then digits.
 */
#include "platform/str_to_int.h"

namespace platform {

StrToIntParse ParseStrToInt(std::u16string_view text) {
  StrToIntParse result;
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  std::uint32_t magnitude = 0;
  while (i < text.size() && text[i] >= u'0' && text[i] <= u'9') {
    // Unsigned, so overflow wraps instead of being undefined: "4294967297" gives 1.
    magnitude = magnitude * 10u + static_cast<std::uint32_t>(text[i] - u'0');
    result.hasDigits = true;
    ++i;
  }
  // A lone sign or blank text reports nothing consumed.
  if (!result.hasDigits) return StrToIntParse{};
  // Negating unsigned also handles "-2147483648", whose magnitude no int holds.
  if (negative) magnitude = 0u - magnitude;
  result.value = static_cast<int>(magnitude);
  result.consumedAll = i == text.size();
  return result;
}

}  // namespace platform

int StrToIntW(std::u16string_view text) { return platform::ParseStrToInt(text).value; }
