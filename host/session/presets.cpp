/*
 * Turns what the user typed into the preset row the plugin will draw and, where that reading may
 * surprise, a note about it; also words a row's view as text with exact decimals.
 */
#include "host/session/presets.h"

#include <charconv>

#include "host/base/text_escape.h"

namespace host {

PresetReading ReadPresetText(const std::u16string& text, const std::string& typed) {
  PresetReading reading;
  reading.preset = &kHostPresets[static_cast<std::size_t>(PresetRowForText(text))];
  // A lone digit below kPresetCount and an empty text get no note; "07" has two characters, so it
  // gets one.
  const bool plain = text.size() == 1 && text[0] >= u'0' && text[0] < u'0' + kPresetCount;
  if (!text.empty() && !plain) {
    const std::string shown = EscapeForTerminal(typed, kNoteTextChars);
    if (reading.preset->number >= 0)
      reading.note = "'" + shown + "' reads as preset " + std::to_string(reading.preset->number);
    else
      reading.note = "'" + shown + "' selects the whole figure";
  }
  return reading;
}

std::string ShortestDecimal(double value) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string s(buf, result.ptr);
  // to_chars writes a whole number without a point: 2 gives "2", shown as "2.0".
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string DescribeView(const HostPreset& p) {
  return "x " + ShortestDecimal(p.originX) + ", y " + ShortestDecimal(p.originY) + ", extent " + ShortestDecimal(p.extent);
}

}  // namespace host
