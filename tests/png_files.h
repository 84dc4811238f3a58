// The images the program writes, read back for the tests: a PNG's pixels,
// size and texts (host/output/png_output.h decodes), and whether bytes are a
// whole image of the plugin's size.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/output/png_output.h"
#include "tests/run_program.h"

namespace testing_support {

struct DecodedPng {
  bool ok = false;    // false: `error` says why
  std::string error;
  std::vector<DWORD> pixels;
  int width = 0, height = 0;
  std::map<std::string, std::string> texts;  // key -> value
};

inline DecodedPng DecodePngBytes(const std::string& bytes) {
  DecodedPng d;
  std::vector<host::PngText> texts;
  d.ok = host::DecodePng(std::vector<BYTE>(bytes.begin(), bytes.end()), &d.pixels, &d.width, &d.height, &texts, &d.error);
  for (const auto& t : texts) d.texts[t.key] = t.value;
  return d;
}

inline DecodedPng DecodePngFile(const std::filesystem::path& path) { return DecodePngBytes(ReadText(path)); }

// Whether `bytes` is a whole 1250 x 750 PNG.
inline bool WholePng(const std::string& bytes) {
  const DecodedPng d = DecodePngBytes(bytes);
  return d.ok && d.width == 1250 && d.height == 750;
}

}  // namespace testing_support
