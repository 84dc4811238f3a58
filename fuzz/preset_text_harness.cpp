// Preset texts: SelectView on arbitrary bytes, against a reference reading
// of the text written apart from the platform's conversion.
#include "fuzz/harness.h"
#include "platform/str_to_int.h"
#include "platform/wide_string.h"
#include "renderer/presets.h"

namespace fuzz {
namespace {

struct Reference {
  int value = 0;
  bool hasDigits = false;
  bool consumedAll = false;
};

// The conversion's rule read straight off the bytes: code unit k is bytes
// 2k (low) and 2k + 1 (high); an odd last byte is not a code unit.
Reference ReferenceParse(const std::uint8_t* data, std::size_t size) {
  const std::size_t units = size / 2;
  auto unit = [&](std::size_t k) { return static_cast<unsigned>(data[2 * k]) | (static_cast<unsigned>(data[2 * k + 1]) << 8); };
  std::size_t k = 0;
  auto space = [](unsigned u) { return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r'; };
  while (k < units && space(unit(k))) ++k;
  bool negative = false;
  if (k < units && (unit(k) == '+' || unit(k) == '-')) negative = unit(k++) == '-';
  unsigned long long magnitude = 0;  // kept below 2^32
  Reference r;
  while (k < units && unit(k) >= '0' && unit(k) <= '9') {
    magnitude = (magnitude * 10 + (unit(k) - '0')) % (1ULL << 32);
    r.hasDigits = true;
    ++k;
  }
  if (!r.hasDigits) return Reference{};
  const unsigned long long wrapped = negative ? ((1ULL << 32) - magnitude) % (1ULL << 32) : magnitude;
  r.value = static_cast<int>(static_cast<std::uint32_t>(wrapped));
  r.consumedAll = k == units;
  return r;
}

}  // namespace

int PresetTextInput(const std::uint8_t* data, std::size_t size) {
  const Reference expected = ReferenceParse(data, size);
  const std::u16string text = platform::FromUtf16LeBytes(data, size);
  FUZZ_CHECK(text.size() == size / 2);
  FUZZ_CHECK(StrToIntW(text) == expected.value);
  const platform::StrToIntParse parse = platform::ParseStrToInt(text);
  FUZZ_CHECK(parse.value == expected.value && parse.hasDigits == expected.hasDigits && parse.consumedAll == expected.consumedAll);

  CByteArray bytes;
  bytes.Append(data, static_cast<int>(size));
  const _VIEW_PARAMS view = renderer::SelectView(bytes, 1250, 750);
  const unsigned number = static_cast<unsigned>(expected.value);
  const ViewPreset& row = kViewPresets[number <= 7 ? number : kPresetCount];
  FUZZ_CHECK(view.nMaxIter == row.nMaxIter && view.dOriginX == row.dOriginX && view.dOriginY == row.dOriginY && view.dExtent == row.dExtent);
  FUZZ_CHECK(view.nWidth == 1250 && view.nHeight == 750);
  return 0;
}

}  // namespace fuzz
