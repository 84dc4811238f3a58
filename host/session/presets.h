// The view presets as the host knows them, for `sprindaval presets`, the
// output's default name and the note about how a preset text will be read.
// The host does not ask the plugin: this table mirrors the plugin's and is
// checked against it by rendering (tests/host_e2e_test.cpp).
//
// The text is read the way the plugin reads it: the shell's StrToIntW rule
// (platform/str_to_int.h), then 0..7 compared as an unsigned number select
// that preset and every other number the whole figure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>


namespace host {

struct HostPreset {
  int number;  // 0..7, or -1 for the whole figure
  int maxIter;
  double originX;
  double originY;
  double extent;
};

inline constexpr int kHostPresetCount = 8;

// Rows 0..7, then the whole figure.
extern const HostPreset kHostPresets[kHostPresetCount + 1];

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
