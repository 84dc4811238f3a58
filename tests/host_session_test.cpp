// The session's reading of a preset text and its descriptions of the
// presets.
#include <gtest/gtest.h>

#include "host/session/presets.h"
#include "platform/wide_string.h"

namespace host {
namespace {

// --- presets ---------------------------------------------------------------

TEST(PresetTextTest, ReadsLikeThePlugin) {
  struct Row {
    std::u16string text;
    int number;  // -1: the whole figure
    // Null means no note is expected; the check below turns both sides into text, so an absent
    // note and an empty one compare equal.
    const char* note;
  };
  // A note is due whenever the text is not just the digit of the preset it selects: "7" passes
  // silently, "07" gives the same preset but is noted. Empty text is the exception, giving 0
  // without a note.
  const Row rows[] = {
      {u"", 0, nullptr},
      {u"3", 3, nullptr},
      {u"7", 7, nullptr},
      {u"7x", 7, "'7x' reads as preset 7"},
      {u"abc", 0, "'abc' reads as preset 0"},
      {u"99", -1, "'99' selects the whole figure"},
      {u"8", -1, "'8' selects the whole figure"},
      {u"-1", -1, "'-1' selects the whole figure"},
      {u"  +5", 5, "'  +5' reads as preset 5"},
      {u"\t\n2", 2, "'\\t\\n2' reads as preset 2"},  // control characters escaped
      {u"07", 7, "'07' reads as preset 7"},
      {u"- 3", 0, "'- 3' reads as preset 0"},
      {u"4294967297", 1, "'4294967297' reads as preset 1"},  // wraps modulo 2^32
      {u"\u00a03", 0, "'\u00a03' reads as preset 0"},       // no-break space is not white space here
  };
  for (const Row& r : rows) {
    std::string typed;
    // U+00A0 is the one character above 0x7F in the rows, so a fixed string can stand for it; a
    // row with another such character needs a real conversion here.
    for (char16_t c : r.text) typed += c < 0x80 ? std::string(1, static_cast<char>(c)) : std::string("\u00a0");
    const PresetReading reading = ReadPresetText(r.text, typed);
    EXPECT_EQ(reading.preset->number, r.number) << typed;
    EXPECT_EQ(reading.note.value_or(""), r.note ? r.note : "") << typed;
  }
}

TEST(PresetTextTest, TableAndDescriptions) {
  EXPECT_EQ(kHostPresets[1].maxIter, 1800);
  EXPECT_EQ(DescribeView(kHostPresets[1]), "x -0.7717, y 0.11653, extent 0.00002");
  // The entry at index kHostPresetCount lies past the counted presets, so the table must hold at
  // least one more than the count.
  EXPECT_EQ(DescribeView(kHostPresets[kHostPresetCount]), "x -2.0, y -1.25, extent 2.5");
}

}  // namespace
}  // namespace host
