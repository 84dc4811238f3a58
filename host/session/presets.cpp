#include "host/session/presets.h"

#include <charconv>

#include "host/base/text_escape.h"
#include "platform/str_to_int.h"

namespace host {

const HostPreset kHostPresets[kHostPresetCount + 1] = {
    {0, 1000, -1.825, -0.05, 0.1},        {1, 1800, -0.7717, 0.11653, 0.00002}, {2, 500, -0.712, -0.274, 0.0015},
    {3, 900, -0.7465, 0.1045, 0.0015},    {4, 1000, -1.2458, -0.1894, 0.023},   {5, 600, -0.7525, 0.1875, 0.0415},
    {6, 500, -0.7824, 0.1267, 0.0102},    {7, 500, -0.3824, -1.2824, 0.7824},   {-1, 50, -2.0, -1.25, 2.5},
};

PresetReading ReadPresetText(const std::u16string& text, const std::string& typed) {
  const platform::StrToIntParse parse = platform::ParseStrToInt(text);
  const auto number = static_cast<unsigned>(parse.value);
  PresetReading reading;
  reading.preset = number < kHostPresetCount ? &kHostPresets[number] : &kHostPresets[kHostPresetCount];
  const bool plain = text.size() == 1 && text[0] >= u'0' && text[0] <= u'7';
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
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string DescribeView(const HostPreset& p) {
  return "x " + ShortestDecimal(p.originX) + ", y " + ShortestDecimal(p.originY) + ", extent " + ShortestDecimal(p.extent);
}

}  // namespace host
