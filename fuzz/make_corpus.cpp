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
  return 0;
}
