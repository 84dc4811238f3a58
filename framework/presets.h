// The view presets and the rule that picks one from a run's preset text: the
// plugin draws by them (renderer/presets.h) and the host describes, names and
// explains them (host/session/presets.h), from this one table.
//
// The text is read by the shell's StrToIntW rule (platform/str_to_int.h);
// 0..7, compared as an unsigned number, select that row, every other number
// (negative ones included) the fallback row, the whole figure.
#pragma once

#include <string_view>

#include "platform/str_to_int.h"

struct ViewPreset {
  int nMaxIter;
  double dOriginX;
  double dOriginY;
  double dExtent;
};

inline constexpr int kPresetCount = 8;  // numbers 0..7

// Rows 0..7, then the fallback row (the whole figure) at index kPresetCount.
inline constexpr ViewPreset kViewPresets[kPresetCount + 1] = {
    {1000, -1.825, -0.05, 0.1},
    {1800, -0.7717, 0.11653, 0.00002},
    {500, -0.712, -0.274, 0.0015},
    {900, -0.7465, 0.1045, 0.0015},
    {1000, -1.2458, -0.1894, 0.023},
    {600, -0.7525, 0.1875, 0.0415},
    {500, -0.7824, 0.1267, 0.0102},
    {500, -0.3824, -1.2824, 0.7824},
    {50, -2.0, -1.25, 2.5},
};

// The row a preset number selects: 0 .. kPresetCount (the fallback).
constexpr int PresetRowForNumber(int number) {
  const auto row = static_cast<unsigned>(number);
  return row < static_cast<unsigned>(kPresetCount) ? static_cast<int>(row) : kPresetCount;
}

inline int PresetRowForText(std::u16string_view text) { return PresetRowForNumber(StrToIntW(text)); }
