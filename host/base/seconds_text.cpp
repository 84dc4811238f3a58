/*
 * Writes a millisecond count as decimal seconds; the tenths variant rounds first and then uses the
 * same formatter.
 */
#include "host/base/seconds_text.h"

#include <cstdio>

namespace host {

std::string SecondsText(std::chrono::milliseconds ms, SecondsStyle style) {
  if (style == SecondsStyle::kMilliseconds) {
    const long long whole = ms.count() / 1000;
    const long long frac = ms.count() % 1000;
    // Adding 1000 keeps the leading zeros of the fraction: 5 ms gives 1005, cut to 005.
    return frac == 0 ? std::to_string(whole) : std::to_string(whole) + "." + std::to_string(1000 + frac).substr(1);
  }
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

std::string TenthsOfSecondsText(std::chrono::nanoseconds d) {
  return SecondsText(std::chrono::round<std::chrono::milliseconds>(std::chrono::round<std::chrono::duration<long, std::deci>>(d)));
}

}  // namespace host
