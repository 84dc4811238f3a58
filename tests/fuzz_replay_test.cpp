// Replays the committed fuzz inputs, the seed corpus and every kept
// regression input, through the same harnesses the fuzz targets use. A broken
// invariant aborts the harness; the name of the input is printed first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"

#ifndef SPRINDAVAL_FUZZ_DIR
#error "SPRINDAVAL_FUZZ_DIR must name the source tree's fuzz/ folder"
#endif

namespace {

using Harness = int (*)(const std::uint8_t*, std::size_t);

std::vector<std::filesystem::path> InputsIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

// Returns the number of inputs replayed from the folder.
std::size_t Replay(const std::filesystem::path& dir, Harness harness) {
  const auto files = InputsIn(dir);
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> bytes(chars.begin(), chars.end());
    std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
    EXPECT_EQ(harness(bytes.data(), bytes.size()), 0) << file;
  }
  return files.size();
}

void ReplayTarget(const std::string& target, Harness harness) {
  const std::filesystem::path root = SPRINDAVAL_FUZZ_DIR;
  EXPECT_GT(Replay(root / "corpus" / target, harness), 0u) << "no seed corpus for " << target;
  Replay(root / "regressions" / target, harness);
}

TEST(FuzzReplayTest, BandResults) { ReplayTarget("band_result", fuzz::BandResultInput); }
TEST(FuzzReplayTest, WorkOrders) { ReplayTarget("work_order", fuzz::WorkOrderInput); }
TEST(FuzzReplayTest, PresetTexts) { ReplayTarget("preset_text", fuzz::PresetTextInput); }
TEST(FuzzReplayTest, PngDeflate) { ReplayTarget("png_deflate", fuzz::PngDeflateInput); }

}  // namespace
