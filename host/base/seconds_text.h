// A duration in seconds as the programs' messages show it ("2 s", "0.25 s").
#pragma once

#include <chrono>
#include <string>

namespace host {

enum class SecondsStyle {
  // printf's %g: at most six significant digits, no trailing zeros
  // ("2", "1.5", "0.001", "1234.57").
  kShortest,
  // Whole seconds bare, otherwise exactly three decimals ("2", "1.500",
  // "0.001", "1234.567"): the run's own timeout in its failure messages.
  kMilliseconds,
};

std::string SecondsText(std::chrono::milliseconds ms, SecondsStyle style = SecondsStyle::kShortest);

// Rounded to tenths of a second first ("3.4").
std::string TenthsOfSecondsText(std::chrono::nanoseconds d);

}  // namespace host
