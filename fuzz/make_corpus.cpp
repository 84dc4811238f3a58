// Writes the seed corpus of the fuzz targets: valid messages made by the
// plugin itself. Usage: sprindaval_fuzz_corpus DIR (normally fuzz/corpus);
// writes DIR/<target>/<name> and replaces files of the same name.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/harness.h"
#include "framework/host.h"
#include "renderer/default_plugin.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps what the plugin sends; everything else is accepted silently.
class CaptureHost : public CPluginHost {
 public:
  void SendToNodes(WORD, const CByteArray& data) override { workOrder.assign(data.GetData(), data.GetData() + data.GetSize()); }
  void ReportCalcTimes(const CCalcReportArray&) override {}
  void ReportElapsed(double) override {}
  void SendToMaster(const CByteArray& data) override { results.emplace_back(data.GetData(), data.GetData() + data.GetSize()); }
  BOOL BeginImage(const CStringW&, int, int, DWORD) override { return TRUE; }
  BOOL PutLine(int, int, const DWORD*) override { return TRUE; }
  void ReportProgress(int, int) override {}
  void NotifyNodeSetup(DWORD) override {}
  void NotifyJobSetup() override {}
  void NotifyJobReady() override {}
  void EndImage() override {}

  Bytes workOrder;
  std::vector<Bytes> results;
};

void Write(const std::filesystem::path& dir, const std::string& name, const Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

// Every band of the layout computed by its worker, the messages in the order
// the workers sent them.
std::vector<Bytes> BandResults(const fuzz::MasterLayout& layout, const Bytes& workOrder) {
  std::vector<Bytes> results;
  for (std::size_t w = 0; w < layout.bandsPerNode.size(); ++w) {
    CaptureHost host;
    CDefaultPlugin worker;
    worker.m_pHost = &host;
    const _NODE_SETUP setup{static_cast<DWORD>(fuzz::kFirstWorkerId + w), 0, 0};
    worker.SetupNode(&setup);
    worker.m_nRunsDone.Set(0);
    worker.m_nRunsExpected.Set(layout.bandsPerNode[w]);
    worker.m_bRunning.store(1);
    for (DWORD b = 0; b < layout.bandsPerNode[w]; ++b) {
      CPlugin::_PLUGIN_PARAMS params;
      params.dwIndex = b;
      params.baData.Append(workOrder.data(), static_cast<int>(workOrder.size()));
      worker.RunNode(&params);
    }
    results.insert(results.end(), host.results.begin(), host.results.end());
  }
  return results;
}

Bytes Framed(std::uint8_t layoutIndex, const std::vector<Bytes>& messages) {
  Bytes input{layoutIndex};
  for (const Bytes& m : messages) {
    input.push_back(static_cast<std::uint8_t>(m.size() & 0xFF));
    input.push_back(static_cast<std::uint8_t>(m.size() >> 8));
    input.insert(input.end(), m.begin(), m.end());
  }
  return input;
}

// A png_deflate input (format in fuzz/harness.h): the mode byte, the piece
// count, the lengths of all pieces but the last, then the data.
Bytes Pieces(bool zlibStream, const std::vector<std::uint16_t>& cuts, const Bytes& data) {
  Bytes input{static_cast<std::uint8_t>(zlibStream ? 1 : 0), static_cast<std::uint8_t>(cuts.size())};
  for (std::uint16_t c : cuts) {
    input.push_back(static_cast<std::uint8_t>(c & 0xFF));
    input.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  input.insert(input.end(), data.begin(), data.end());
  return input;
}

// Runs of one byte value of each given length, the value changing from run
// to run.
Bytes Runs(const std::vector<int>& lengths) {
  Bytes data;
  std::uint8_t value = 'a';
  for (int n : lengths) {
    data.insert(data.end(), static_cast<std::size_t>(n), value);
    value = static_cast<std::uint8_t>(value == 'z' ? 'a' : value + 1);
  }
  return data;
}

// Byte k as often as counts[k], in an order with no byte three times in a
// row (so that every byte stays a literal): the most frequent byte left
// that does not make a run of three, each time.
Bytes Literals(std::vector<std::size_t> left) {
  Bytes data;
  for (;;) {
    int pick = -1;
    const std::size_t n = data.size();
    for (std::size_t k = 0; k < left.size(); ++k) {
      const bool third = n >= 2 && data[n - 1] == k && data[n - 2] == k;
      if (left[k] > 0 && !third && (pick < 0 || left[k] > left[static_cast<std::size_t>(pick)])) pick = static_cast<int>(k);
    }
    if (pick < 0) break;
    data.push_back(static_cast<std::uint8_t>(pick));
    --left[static_cast<std::size_t>(pick)];
  }
  if (std::any_of(left.begin(), left.end(), [](std::size_t c) { return c > 0; })) {
    std::fprintf(stderr, "cannot spread the literals without a run\n");
    std::exit(1);
  }
  return data;
}

// Byte k (k < symbols) as often as the Fibonacci number F(k + 2). With the
// end of block's single use, the two lightest of the optimal code's merges
// are always the tree so far and the next byte (F(2) + ... + F(k + 1) + 1 <
// F(k + 3) strictly): a chain, `symbols` bits deep.
Bytes FibonacciFrequencies(int symbols) {
  std::vector<std::size_t> counts(static_cast<std::size_t>(symbols));
  for (std::size_t a = 1, b = 2, k = 0; k < counts.size(); ++k, b = a + b, a = b - a) counts[k] = a;
  return Literals(counts);
}

// Literals whose code lengths make the code-length code's optimal code 8
// bits deep, beyond its 7-bit limit. Byte frequencies 2^(12 - L) give code
// length L exactly (a complete code: the counts of each length below, with
// the end of block as one of the 12-bit codes, fill it). Neighbouring bytes
// get different lengths, so that every length is sent as its own symbol:
// symbol L as often as the count of length L.
Bytes DeepCodeLengthCode() {
  const std::pair<int, int> lengthCounts[] = {{3, 3}, {5, 2}, {7, 55}, {8, 13}, {9, 13}, {10, 34}, {11, 1}, {12, 93}};
  std::vector<std::size_t> left;
  for (const auto& [length, count] : lengthCounts) left.push_back(static_cast<std::size_t>(count));
  std::vector<std::size_t> frequencies;
  int previous = -1;
  for (;;) {
    int pick = -1;
    for (std::size_t k = 0; k < left.size(); ++k)
      if (left[k] > 0 && static_cast<int>(k) != previous && (pick < 0 || left[k] > left[static_cast<std::size_t>(pick)]))
        pick = static_cast<int>(k);
    if (pick < 0) break;
    --left[static_cast<std::size_t>(pick)];
    frequencies.push_back(std::size_t{1} << (12 - lengthCounts[pick].first));
    previous = pick;
  }
  return Literals(frequencies);
}

// Image rows as the PNG writes them after filtering: a filter-type byte,
// then RGBA bytes of flat colour bands, which the Sub filter turns into
// long runs of zeros with a few small differences where a band changes.
Bytes FilteredRows(int rows, int width) {
  Bytes data;
  for (int y = 0; y < rows; ++y) {
    data.push_back(1);  // Sub
    for (int x = 0; x < width; ++x) {
      const bool edge = x % (7 + y % 5) == 0;
      const std::uint8_t d = edge ? static_cast<std::uint8_t>(3 + (x + y) % 11) : 0;
      data.insert(data.end(), {d, static_cast<std::uint8_t>(edge ? 0xFF - d : 0), d, 0});
    }
  }
  return data;
}

Bytes Utf16(std::u16string_view text) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const auto& layouts = fuzz::MasterLayouts();
  for (std::size_t k = 0; k < layouts.size(); ++k) {
    CaptureHost masterHost;
    CDefaultPlugin master;
    fuzz::DispatchLayout(master, masterHost, layouts[k]);
    const std::string name = "layout" + std::to_string(k);
    Write(root / "work_order", name, masterHost.workOrder);
    std::vector<Bytes> results = BandResults(layouts[k], masterHost.workOrder);
    Write(root / "band_result", name + "-in-order", Framed(static_cast<std::uint8_t>(k), results));
    std::reverse(results.begin(), results.end());
    Write(root / "band_result", name + "-reversed", Framed(static_cast<std::uint8_t>(k), results));
  }

  // The image settings of a real run: the two-and-one node list (node A with
  // two bands, node B with one) and four bands on one node.
  const fuzz::MasterLayout defaults[] = {{1250, 750, 50, {2, 1}}, {1250, 750, 50, {4}}};
  for (const auto& layout : defaults) {
    CaptureHost masterHost;
    CDefaultPlugin master;
    fuzz::DispatchLayout(master, masterHost, layout);
    Write(root / "work_order", "defaults-" + std::to_string(layout.bandsPerNode.size()) + "-nodes", masterHost.workOrder);
  }

  const struct {
    const char* name;
    Bytes bytes;
  } presets[] = {
      {"digit-0", Utf16(u"0")}, {"digit-3", Utf16(u"3")}, {"digit-7", Utf16(u"7")}, {"digit-8", Utf16(u"8")},
      {"empty", {}},           {"space-plus-1", Utf16(u" \t+1")}, {"minus-1", Utf16(u"-1")},
      {"wraps", Utf16(u"4294967300")}, {"digit-then-letter", Utf16(u"5x")}, {"odd-byte", {0x36, 0x00, 0x37}},
  };
  for (const auto& p : presets) Write(root / "preset_text", p.name, p.bytes);

  Bytes allBytes;
  for (int b = 0; b < 256; ++b) allBytes.push_back(static_cast<std::uint8_t>(b));
  Bytes allBytesTwice = allBytes;
  allBytesTwice.insert(allBytesTwice.end(), allBytes.rbegin(), allBytes.rend());
  const Bytes rows = FilteredRows(24, 80);
  const std::uint16_t rowBytes = 1 + 4 * 80;
  const struct {
    const char* name;
    Bytes bytes;
  } deflateInputs[] = {
      {"empty", {}},
      {"one-byte", Pieces(false, {}, {'x'})},
      {"one-byte-zlib", Pieces(true, {}, {'x'})},
      // Runs at and around the longest match, and runs of 2 (literals).
      {"runs-at-258", Pieces(false, {}, Runs({1 + 258, 1 + 257, 1 + 259, 1 + 260, 1 + 261, 1 + 258 + 258, 1 + 258 + 2, 2, 3, 4}))},
      {"run-of-5000-zlib", Pieces(true, {}, Runs({5000}))},
      {"every-run-length", Pieces(false, {}, [] {
         std::vector<int> lengths;
         for (int n = 1; n <= 40; ++n) lengths.push_back(n);
         for (int n = 250; n <= 270; ++n) lengths.push_back(n);
         lengths.push_back(258 * 3 + 3);
         return Runs(lengths);
       }())},
      // A run cut by the pieces: every piece starts inside it.
      {"run-across-pieces-zlib", Pieces(true, {258, 1, 259, 2, 3}, Runs({1200}))},
      {"all-byte-values", Pieces(false, {}, allBytes)},
      {"all-byte-values-pieces-zlib", Pieces(true, {100, 156, 256}, allBytesTwice)},
      // Optimal codes 16, 17 and 19 bits deep, beyond the 15-bit limit; two
      // pieces with a deep code each.
      {"deep-code-16", Pieces(false, {}, FibonacciFrequencies(16))},
      {"deep-code-17-zlib", Pieces(true, {}, FibonacciFrequencies(17))},
      {"deep-code-19", Pieces(false, {}, FibonacciFrequencies(19))},
      {"deep-code-length-code-zlib", Pieces(true, {}, DeepCodeLengthCode())},
      {"deep-code-16-two-pieces", [] {
         Bytes data = FibonacciFrequencies(16);
         const auto first = static_cast<std::uint16_t>(data.size());
         const Bytes again = FibonacciFrequencies(16);
         data.insert(data.end(), again.begin(), again.end());
         return Pieces(false, {first}, data);
       }()},
      {"empty-pieces", Pieces(false, {0, 40, 0, 0, 40}, Runs({3, 1, 4, 1, 5, 9, 2, 6, 5, 35, 8, 9, 7, 9}))},
      {"empty-last-piece-zlib", Pieces(true, {30, 30}, Runs({10, 20, 30}))},
      {"only-empty-pieces-zlib", Pieces(true, {0, 0, 0, 0}, {})},
      {"filtered-rows-zlib", Pieces(true, {static_cast<std::uint16_t>(8 * rowBytes), static_cast<std::uint16_t>(8 * rowBytes)}, rows)},
      {"filtered-rows", Pieces(false, {}, rows)},
  };
  for (const auto& d : deflateInputs) Write(root / "png_deflate", d.name, d.bytes);
  return 0;
}
