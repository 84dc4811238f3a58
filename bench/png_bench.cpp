// PNG encoding of rendered images: time and file size per compression
// setting, thread count and block size, single images of 1250 x 750.
//
// The images are the engine's own renders of presets 0, 1 and 5 (computed
// once at start on all hardware threads). Each benchmark encodes one image
// with one setting; the counter "bytes" is the file size. The reference row
// "libpng" is libpng's own row-by-row writer at its default settings (level
// 6, every filter tried per row), on one thread, for comparison.
//   png_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fractal/fractal.h"
#include "host/output/png_output.h"
#include "host/session/presets.h"
#include "host/run/run.h"

namespace {

constexpr int kWidth = 1250;
constexpr int kHeight = 750;

// Renders a preset at the first call for it and returns the stored pixels afterwards. The
// reference stays valid when other presets are added, since a std::map does not move its elements.
// There is no lock, so calls must not overlap.
const std::vector<DWORD>& Image(int preset) {
  static std::map<int, std::vector<DWORD>> cache;
  // Inserts an empty vector if the preset is new; fresh is false when an earlier call has already
  // filled it.
  auto [it, fresh] = cache.try_emplace(preset);
  if (!fresh) return it->second;
  const host::HostPreset& p = host::kHostPresets[preset];
  // Positional: the height comes before the width in _VIEW_PARAMS.
  const _VIEW_PARAMS view{p.originX, p.originY, p.extent, p.maxIter, kHeight, kWidth, 0};
  std::vector<DWORD>& pixels = it->second;
  // Sized before the threads start; they write through data() into separate rows, so no
  // reallocation may happen while they run.
  pixels.resize(static_cast<std::size_t>(kWidth) * kHeight);
  std::atomic<int> next{0};
  auto work = [&] {
    // One engine per thread, so the palette and colour tables are not shared between them.
    CSprindaval engine;
    std::memcpy(&engine.m_Params, &view, sizeof view);
    engine.InitPalette();
    engine.InitIterColors();
    // Each thread draws the next free line until none is left, so slow lines do not hold up the
    // others. Every thread ends on a number past the image: with 8 threads the counter stops at
    // 758.
    for (int y; (y = next.fetch_add(1)) < kHeight;)
      engine.CalcLine(y, pixels.data() + static_cast<std::size_t>(y) * kWidth);
  };
  std::vector<std::thread> pool;
  for (int i = 0; i < host::HardwareThreads(); ++i) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  return it->second;
}

const std::vector<host::PngText> kTexts{{"Software", "png_bench"}, {"Mode", "bench"}};

void Encode(benchmark::State& state, int preset, host::PngSettings settings) {
  // Fetched before the timed loop, so a first render is not charged to the encoder.
  const std::vector<DWORD>& pixels = Image(preset);
  std::string error;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto png = host::EncodePng(pixels, kWidth, kHeight, kTexts, settings, &error);
    // An empty result means failure, with the reason in error; the benchmark is then marked as
    // skipped and gets no byte counter.
    if (png.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    bytes = png.size();
    benchmark::DoNotOptimize(png.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

struct Sink {
  std::vector<BYTE> out;
};

void LibpngDefault(benchmark::State& state, int preset) {
  const std::vector<DWORD>& pixels = Image(preset);
  // Repacked once, outside the timing, because the rows are written as three bytes a pixel:
  // 0x00102030 becomes 10 20 30. The buffer holds 1250 * 750 * 3 = 2,812,500 bytes.
  std::vector<BYTE> rgb(pixels.size() * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    rgb[3 * i] = static_cast<BYTE>(pixels[i] >> 16);
    rgb[3 * i + 1] = static_cast<BYTE>(pixels[i] >> 8);
    rgb[3 * i + 2] = static_cast<BYTE>(pixels[i]);
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The sink and both libpng structs are made and freed in each iteration, so every pass writes
    // a complete file from nothing and set-up is timed as well.
    Sink sink;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &sink,
        [](png_structp p, png_bytep data, png_size_t n) {
          auto* s = static_cast<Sink*>(png_get_io_ptr(p));
          s->out.insert(s->out.end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < kHeight; ++y) png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * kWidth * 3);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    bytes = sink.out.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The machine is shared: the minimum of the repetitions shows the cost
// without interference, beside the median.
benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* b) {
  // Real time, because the encoder may use several threads and the main thread's CPU time would
  // miss their work.
  return b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("min", [](const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  });
}

// Indexed by the enum's value, so the names must stay in the order of PngFilter.
const char* FilterName(host::PngFilter f) {
  static const char* const kNames[] = {"none", "sub", "up", "avg", "paeth"};
  return kNames[static_cast<int>(f)];
}

// Whatever is not matched, Z_DEFAULT_STRATEGY included, is called "default"; a new strategy needs
// its own branch or its rows share that name.
const char* StrategyName(int s) {
  return s == host::kPngRunsDeflate ? "own-runs" : s == Z_RLE ? "rle" : s == Z_FILTERED ? "filtered" : s == Z_HUFFMAN_ONLY ? "huffman" : "default";
}

// Per preset: 15 settings, the libpng reference and 21 combinations of threads and rows (5 for one
// thread, 4 for each of the other four counts), so 37 benchmarks, 111 in all.
void Register() {
  using host::PngFilter;
  const int all = host::HardwareThreads();
  for (int preset : {0, 1, 5}) {
    const std::string p = "preset" + std::to_string(preset);
    // Compression settings on one thread, the whole image one block.
    struct Setting {
      int level, strategy;
      PngFilter filter;
    };
    // Level 0 stores without compressing and so gives the floor in time. Level 1 is tried with
    // several strategies and filters, the higher levels with the sub filter only.
    const Setting settings[] = {
        {0, Z_DEFAULT_STRATEGY, PngFilter::kNone}, {1, Z_DEFAULT_STRATEGY, PngFilter::kNone},
        {1, Z_DEFAULT_STRATEGY, PngFilter::kSub},  {1, Z_RLE, PngFilter::kNone},
        {1, Z_RLE, PngFilter::kSub},               {1, Z_RLE, PngFilter::kUp},
        {1, Z_RLE, PngFilter::kPaeth},             {1, Z_HUFFMAN_ONLY, PngFilter::kSub},
        {2, Z_DEFAULT_STRATEGY, PngFilter::kSub},  {3, Z_DEFAULT_STRATEGY, PngFilter::kSub},
        {6, Z_DEFAULT_STRATEGY, PngFilter::kSub},  {6, Z_RLE, PngFilter::kSub},
        {1, host::kPngRunsDeflate, PngFilter::kSub}, {1, host::kPngRunsDeflate, PngFilter::kUp},
        {1, host::kPngRunsDeflate, PngFilter::kNone},
    };
    for (const Setting& s : settings) {
      // Gives names such as "settings/preset0/level1/rle/sub", which --benchmark_filter can select
      // by part.
      const std::string name = "settings/" + p + "/level" + std::to_string(s.level) + "/" + StrategyName(s.strategy) + "/" +
                               FilterName(s.filter);
      Timed(benchmark::RegisterBenchmark(name.c_str(), Encode, preset, host::PngSettings{s.level, s.strategy, s.filter, 1, kHeight}));
    }
    Timed(benchmark::RegisterBenchmark(("settings/" + p + "/libpng-default").c_str(), LibpngDefault, preset));
    // The chosen setting across thread counts and block sizes.
    for (int threads : {1, 2, 4, 8, all}) {
      for (int rows : {5, 10, 25, 50, kHeight}) {
        // A block of 750 rows is the whole image, which leaves nothing to divide among threads; it
        // is measured on one thread only. Blocks of 25 rows give 30 pieces of work.
        if (threads > 1 && rows == kHeight) continue;
        // Starts from the program's default settings for this thread count and changes the block
        // size alone, so these rows follow the default when it changes.
        host::PngSettings s = host::DefaultPngSettings(threads);
        s.blockRows = rows;
        const std::string name = "threads/" + p + "/t" + std::to_string(threads) + "/rows" + std::to_string(rows);
        Timed(benchmark::RegisterBenchmark(name.c_str(), Encode, preset, s));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Only registers; images are rendered when a benchmark first asks for one, so presets that are
  // filtered out cost nothing.
  Register();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv, so anything left is a mistyped option and
  // ends the program before any measuring.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
