// Band results fed to a master with a real band table. Next to the plugin
// runs a model of what the master must do with each message: drop it whole
// unless it holds its header, the colours it announces and at least one
// stripe's worth for a band of the table; otherwise paint exactly the
// stripe's lines inside the image from the message's own colours; count a
// band's final stripe once; report once, right after the message that
// completes the last band with lines. Every host call is checked against it.
#include <cstring>
#include <vector>

#include "framework/messages.h"
#include "fuzz/harness.h"
#include "framework/host.h"
#include "renderer/default_plugin.h"

namespace fuzz {
namespace {

struct PaintedLine {
  int line;
  std::vector<DWORD> colours;
};

// Records what the master hands the host while one message is processed.
class MasterHost : public CPluginHost {
 public:
  void SendToNodes(WORD, const CByteArray&) override { ++dispatches; }
  void ReportCalcTimes(const CCalcReportArray& table) override {
    FUZZ_CHECK(endImages == 1 && reports.empty() && !reported);
    for (int i = 0; i < table.GetSize(); ++i) reports.push_back(table[i]);
    reported = true;
  }
  void ReportElapsed(double) override { FUZZ_CHECK(!"ReportElapsed on the master"); }
  void SendToMaster(const CByteArray&) override { FUZZ_CHECK(!"SendToMaster on the master"); }
  BOOL BeginImage(const CStringW&, int, int, DWORD) override { return TRUE; }
  BOOL PutLine(int line, int width, const DWORD* colours) override {
    FUZZ_CHECK(endImages == 0);
    FUZZ_CHECK(width == expectedWidth);
    FUZZ_CHECK(colours != nullptr);
    // Copying reads every colour, so a line reaching past the master's copy
    // of the message is an AddressSanitizer report.
    painted.push_back({line, std::vector<DWORD>(colours, colours + width)});
    return TRUE;
  }
  void ReportProgress(int, int) override { FUZZ_CHECK(!"ReportProgress on the master"); }
  void NotifyNodeSetup(DWORD) override { FUZZ_CHECK(!"NotifyNodeSetup on the master"); }
  void NotifyJobSetup() override {}
  void NotifyJobReady() override {}
  void EndImage() override {
    FUZZ_CHECK(endImages == 0 && !reported);
    ++endImages;
  }

  void StartMessage() {
    painted.clear();
    reports.clear();
    endImages = 0;
  }

  int expectedWidth = 0;
  int dispatches = 0;
  bool reported = false;  // over the whole input
  std::vector<PaintedLine> painted;
  std::vector<_CALCREPORT> reports;
  int endImages = 0;
};

struct ModelBand {
  DWORD band, firstLine, stride, stripeLines;
  WORD nodeId, index;
  DWORD tag;
  bool final;  // counted, or without lines from the start
  double seconds;
};

std::vector<ModelBand> ModelBands(const MasterLayout& layout) {
  DWORD total = 0;
  for (DWORD n : layout.bandsPerNode) total += n;
  const DWORD lines = static_cast<DWORD>(layout.stripeLines);
  std::vector<ModelBand> bands;
  for (std::size_t w = 0; w < layout.bandsPerNode.size(); ++w) {
    for (DWORD k = 0; k < layout.bandsPerNode[w]; ++k) {
      const DWORD b = static_cast<DWORD>(bands.size());
      const DWORD first = b * lines;
      bands.push_back({b, first, total * lines, lines, static_cast<WORD>(kFirstWorkerId + w), static_cast<WORD>(k),
                       static_cast<DWORD>(kFirstWorkerTag + w), first >= static_cast<DWORD>(layout.height), 0.0});
    }
  }
  return bands;
}

}  // namespace

int BandResultInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const MasterLayout& layout = MasterLayouts()[data[0] % MasterLayouts().size()];
  MasterHost host;
  host.expectedWidth = layout.width;
  CDefaultPlugin master;
  DispatchLayout(master, host, layout);
  FUZZ_CHECK(host.dispatches == 1);
  std::vector<ModelBand> bands = ModelBands(layout);

  std::size_t pos = 1;
  while (pos < size) {
    std::size_t length = data[pos];
    if (pos + 1 < size) length |= static_cast<std::size_t>(data[pos + 1]) << 8;
    pos += 2;
    if (pos > size) pos = size;
    if (length > size - pos) length = size - pos;
    // A buffer of exactly the message's length, so that any read past its
    // end leaves the allocation.
    CByteArray message;
    message.Append(data + pos, static_cast<int>(length));
    pos += length;

    host.StartMessage();
    master.OnNodeData(message);

    // What the model expects of this message.
    std::vector<PaintedLine> expected;
    bool expectReport = false;
    ModelBand* band = nullptr;
    _BAND_RESULT header{};
    if (length >= sizeof header) {
      std::memcpy(&header, message.GetData(), sizeof header);
      const bool holdsColours = (length - sizeof header) / 4 >= header.dwPixels;
      for (ModelBand& b : bands) {
        if (b.band == header.dwBand && b.nodeId == header.wNodeId && b.index == header.wIndex) {
          band = &b;
          break;
        }
      }
      const unsigned long long stripe = static_cast<unsigned long long>(layout.stripeLines) * static_cast<unsigned long long>(layout.width);
      if (!holdsColours || header.dwPixels < stripe) band = nullptr;
    }
    if (band != nullptr) {
      const BYTE* colours = message.GetData() + sizeof header;
      for (DWORD m = 0; m < band->stripeLines; ++m) {
        const unsigned long long y = static_cast<unsigned long long>(band->stride) * header.dwChunk + band->firstLine + m;
        if (y >= static_cast<unsigned long long>(layout.height)) break;
        PaintedLine line{static_cast<int>(y), std::vector<DWORD>(static_cast<std::size_t>(layout.width))};
        std::memcpy(line.colours.data(), colours + 4 * static_cast<std::size_t>(m) * static_cast<std::size_t>(layout.width),
                    4 * line.colours.size());
        expected.push_back(std::move(line));
      }
      if (header.bLast != 0) {
        band->seconds = header.dSeconds;
        if (!band->final) {
          band->final = true;
          bool all = true;
          for (const ModelBand& b : bands) all = all && b.final;
          expectReport = all;
        }
      }
    }

    FUZZ_CHECK(host.painted.size() == expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      FUZZ_CHECK(host.painted[i].line == expected[i].line);
      FUZZ_CHECK(host.painted[i].colours == expected[i].colours);
    }
    FUZZ_CHECK(host.endImages == (expectReport ? 1 : 0));
    FUZZ_CHECK(host.reports.empty() == !expectReport);
    if (expectReport) {
      FUZZ_CHECK(host.reports.size() == bands.size());
      for (std::size_t i = 0; i < bands.size(); ++i) {
        const _CALCREPORT& r = host.reports[i];
        FUZZ_CHECK(r.wNodeId == bands[i].nodeId && r.wIndex == bands[i].index && r.dwNodeTag == bands[i].tag);
        FUZZ_CHECK(std::memcmp(&r.dSeconds, &bands[i].seconds, sizeof r.dSeconds) == 0);
      }
    }
  }
  return 0;
}

}  // namespace fuzz
