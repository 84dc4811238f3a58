// Decimal text to a signed 32-bit number, the shell's StrToIntW rule:
// optional white space (space, tab, CR, LF, VT, FF), an optional '+' or '-',
// then decimal digits; conversion stops at the first character that is not a
// digit (a zero code unit included) and ignores the rest. Text without such a
// number, empty text included, gives 0. Digits beyond the range of 32 bits
// wrap modulo 2^32 (two's complement), so the result is always defined.
#pragma once

#include <string_view>

#include "platform/types.h"

int StrToIntW(std::u16string_view text);

namespace platform {

// What StrToIntW saw, for callers that explain a conversion to a user.
struct StrToIntParse {
  int value = 0;
  bool hasDigits = false;    // at least one digit was read
  bool consumedAll = false;  // nothing but the number (and leading space) was there
};

StrToIntParse ParseStrToInt(std::u16string_view text);

}  // namespace platform
