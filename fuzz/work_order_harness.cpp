// Work orders fed to one worker execution. A model finds the record the
// worker must use (the first wholly present one, among those the first
// record announces, that matches node and index), refuses it when its
// numbers are outside a node's bounds, and otherwise predicts its stripes;
// every progress call and band result is checked against it, the colours
// against the engine's own lines. Whatever the input, the execution ends
// through the completion check, exactly once.
#include <algorithm>
#include <cstring>
#include <vector>

#include "fractal/fractal.h"
#include "framework/messages.h"
#include "fuzz/harness.h"
#include "framework/host.h"
#include "renderer/default_plugin.h"

namespace fuzz {
namespace {

class WorkerHost : public CPluginHost {
 public:
  explicit WorkerHost(CDefaultPlugin& plugin) : m_plugin(plugin) {}

  void SendToNodes(WORD, const CByteArray&) override { FUZZ_CHECK(!"SendToNodes on a worker"); }
  void ReportCalcTimes(const CCalcReportArray&) override { FUZZ_CHECK(!"ReportCalcTimes on a worker"); }
  void ReportElapsed(double) override { ++elapsedReports; }
  void SendToMaster(const CByteArray& data) override {
    FUZZ_CHECK(data.GetSize() >= kBandResultHeaderSize);
    messages.emplace_back(data.GetData(), data.GetData() + data.GetSize());
  }
  BOOL BeginImage(const CStringW&, int, int, DWORD) override {
    FUZZ_CHECK(!"BeginImage on a worker");
    return FALSE;
  }
  BOOL PutLine(int, int, const DWORD*) override {
    FUZZ_CHECK(!"PutLine on a worker");
    return FALSE;
  }
  void ReportProgress(int index, int percent) override {
    FUZZ_CHECK(index == static_cast<int>(kWorkerIndex));
    percents.push_back(percent);
    // The cap: a stop between lines, as a host stops a run.
    if (static_cast<int>(percents.size()) == kWorkerLineCap) {
      m_plugin.m_bRunning.store(0);
      stopped = true;
    }
  }
  void NotifyNodeSetup(DWORD) override {}
  void NotifyJobSetup() override { FUZZ_CHECK(!"NotifyJobSetup on a worker"); }
  void NotifyJobReady() override { FUZZ_CHECK(!"NotifyJobReady on a worker"); }
  void EndImage() override { FUZZ_CHECK(!"EndImage on a worker"); }

  std::vector<int> percents;
  std::vector<std::vector<BYTE>> messages;
  int elapsedReports = 0;
  bool stopped = false;

 private:
  CDefaultPlugin& m_plugin;
};

// Lowers the iteration limit of every wholly present record whose width a
// worker accepts, so that one line costs at most kWorkerLineBudget
// iterations. Limits above 524,416 and widths outside 1..65,536 stay as they
// are, so that the worker's refusals remain reachable.
void CapWork(CByteArray& order) {
  const DWORD records = CompleteWorkOrderRecords(order);
  for (DWORD i = 0; i < records; ++i) {
    _WORK_ORDER record{};
    ReadWorkOrderRecord(order, i, &record);
    const long long width = record.view.nWidth;
    if (width < 1 || width > 65536 || record.view.nMaxIter > 524416) continue;
    const int cap = static_cast<int>(std::max(1LL, kWorkerLineBudget / width));
    if (record.view.nMaxIter <= cap) continue;
    record.view.nMaxIter = cap;
    std::memcpy(order.GetData() + static_cast<std::size_t>(i) * sizeof record, &record, sizeof record);
  }
}

bool FindRecord(const CByteArray& order, _WORK_ORDER* out) {
  if (order.GetSize() < 8) return false;
  DWORD announced = 0;
  std::memcpy(&announced, order.GetData() + 4, 4);
  const DWORD present = std::min(announced, CompleteWorkOrderRecords(order));
  for (DWORD i = 0; i < present; ++i) {
    ReadWorkOrderRecord(order, i, out);
    if (out->nodeInit.wNodeId == static_cast<WORD>(kWorkerNodeId) && out->nodeInit.wIndex == static_cast<WORD>(kWorkerIndex)) return true;
  }
  return false;
}

// The bounds a worker holds a record to, written out apart from the worker's.
bool Acceptable(const _WORK_ORDER& record) {
  const _VIEW_PARAMS& v = record.view;
  const _NODEINIT& b = record.nodeInit;
  return v.nMaxIter >= 0 && v.nMaxIter <= 524416 && v.nWidth >= 1 && v.nWidth <= 65536 && v.nHeight >= 0 &&
         v.nHeight <= (1 << 24) && b.dwLineStride >= 1 && b.dwStripeLines >= 1 &&
         static_cast<unsigned long long>(b.dwStripeLines) * static_cast<unsigned long long>(v.nWidth) <= (16ULL << 20);
}

}  // namespace

int WorkOrderInput(const std::uint8_t* data, std::size_t size) {
  CDefaultPlugin worker;
  WorkerHost host(worker);
  worker.m_pHost = &host;
  const _NODE_SETUP setup{kWorkerNodeId, 0, 0};
  worker.SetupNode(&setup);
  worker.m_nRunsDone.Set(0);
  worker.m_nRunsExpected.Set(1);
  worker.m_bRunning.store(1);

  CPlugin::_PLUGIN_PARAMS params;
  params.dwIndex = kWorkerIndex;
  params.baData.Append(data, static_cast<int>(size));
  CapWork(params.baData);
  const CByteArray order = params.baData;
  worker.RunNode(&params);

  FUZZ_CHECK(worker.m_nRunsDone.Get() == 1);
  FUZZ_CHECK(worker.m_bRunning.load() == 0);
  FUZZ_CHECK(host.elapsedReports == (host.stopped ? 0 : 1));

  _WORK_ORDER record{};
  const bool works = FindRecord(order, &record) && Acceptable(record);
  if (!works) {
    FUZZ_CHECK(host.percents.empty());
    FUZZ_CHECK(host.messages.empty());
    return 0;
  }

  const _NODEINIT& band = record.nodeInit;
  const long long end = record.view.nHeight;
  const long long first = band.dwFirstLine;
  const long long stride = band.dwLineStride;
  const long long lines = band.dwStripeLines;
  const long long width = record.view.nWidth;
  const long long stripes = first < end ? (end - first + stride - 1) / stride : 0;
  const long long total = stripes * lines;
  // The progress divisor: (end - first) / stride x lines, divided first and
  // truncated; the lines really computed where that is 0.
  long long divisor = static_cast<long long>(static_cast<double>(end - first) / static_cast<double>(stride) * static_cast<double>(lines));
  if (divisor == 0) divisor = total;

  // Lines and stripes the execution gets through before the cap stops it.
  const long long computed = std::min<long long>(total, kWorkerLineCap);
  FUZZ_CHECK(static_cast<long long>(host.percents.size()) == computed);
  for (long long k = 1; k <= computed; ++k) FUZZ_CHECK(host.percents[static_cast<std::size_t>(k - 1)] == static_cast<int>(100 * k / divisor));
  const long long sent = std::min(stripes, computed / lines);
  FUZZ_CHECK(static_cast<long long>(host.messages.size()) == sent);

  CSprindaval engine;
  engine.m_Params = record.view;
  engine.InitPalette();
  engine.InitIterColors();
  std::vector<DWORD> line(static_cast<std::size_t>(width));
  for (std::size_t s = 0; s < host.messages.size(); ++s) {
    const std::vector<BYTE>& message = host.messages[s];
    _BAND_RESULT header{};
    std::memcpy(&header, message.data(), sizeof header);
    FUZZ_CHECK(message.size() == sizeof header + 4 * static_cast<std::size_t>(header.dwPixels));
    FUZZ_CHECK(header.dwBand == band.dwBand && header.wNodeId == band.wNodeId && header.wIndex == band.wIndex);
    FUZZ_CHECK(header.dwChunk == s);
    FUZZ_CHECK(header.dwPixels == lines * width);
    FUZZ_CHECK(header.bLast == (static_cast<long long>(s) + 1 == stripes ? 1 : 0));
    const long long firstLine = first + static_cast<long long>(s) * stride;
    for (long long i = 0; i < lines; ++i) {
      engine.CalcLine(static_cast<int>(firstLine + i), line.data());
      FUZZ_CHECK(std::memcmp(message.data() + sizeof header + 4 * static_cast<std::size_t>(i * width), line.data(), 4 * line.size()) == 0);
    }
  }
  return 0;
}

}  // namespace fuzz
