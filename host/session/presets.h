// The view presets as the host shows them, for `sprindaval presets`, the
// output's default name and the note about how a preset text will be read:
// the plugin's table and reading rule (framework/presets.h), each row with
// the number that selects it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "framework/presets.h"


namespace host {

struct HostPreset {
  int number;  // 0..7, or -1 for the whole figure
  int maxIter;
  double originX;
  double originY;
  double extent;
};

inline constexpr int kHostPresetCount = kPresetCount;

// Rows 0..7, then the whole figure.
inline constexpr std::array<HostPreset, kHostPresetCount + 1> kHostPresets = [] {
  std::array<HostPreset, kHostPresetCount + 1> rows{};
  for (int i = 0; i <= kPresetCount; ++i) {
    const ViewPreset& v = kViewPresets[i];
    rows[static_cast<std::size_t>(i)] = {i < kPresetCount ? i : -1, v.nMaxIter, v.dOriginX, v.dOriginY, v.dExtent};
  }
  return rows;
}();

struct PresetReading {
  const HostPreset* preset;  // what the plugin will draw
  // Set when the text is not a plain number 0..7 (and not empty): what to
  // tell the user, e.g. "'7x' reads as preset 7", "'99' selects the whole
  // figure".
  std::optional<std::string> note;
};

// The note shows at most this many characters of the text, its control
// characters escaped (host/base/text_escape.h).
inline constexpr std::size_t kNoteTextChars = 40;

// text: UTF-16 as the plugin receives it; typed: the same text as typed, for
// the note.
PresetReading ReadPresetText(const std::u16string& text, const std::string& typed);

// "x -1.825, y -0.05, extent 0.1" with the shortest decimals that read back
// to the same doubles.
std::string DescribeView(const HostPreset& preset);
std::string ShortestDecimal(double value);

}  // namespace host
