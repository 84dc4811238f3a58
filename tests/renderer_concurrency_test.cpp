// The renderer's executions and result calls overlapping on one object, as a
// host runs them. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "framework/messages.h"
#include "tests/render_harness.h"

namespace {

using testing_support::DistributedRun;
using testing_support::EngineImage;
using testing_support::PaintedImage;
using testing_support::PresetBytes;
using testing_support::RecordingHost;

constexpr char16_t kCheapPreset[] = u"8";

const std::vector<DWORD>& CheapReference() {
  static const std::vector<DWORD> image = EngineImage(renderer::SelectView(PresetBytes(kCheapPreset), 1250, 750));
  return image;
}

TEST(ConcurrentLocalRunTest, PartsOnTheirOwnThreadsCompleteOnce) {
  for (DWORD parts : {2u, 7u, 16u}) {
    RecordingHost host;
    CDefaultPlugin plugin;
    plugin.m_pHost = &host;
    testing_support::StartLocalRun(plugin, parts);
    std::vector<std::thread> threads;
    for (DWORD i = 0; i < parts; ++i)
      threads.emplace_back([&plugin, i, parts] { testing_support::RunLocalPart(plugin, i, parts, kCheapPreset); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(PaintedImage(host, 1250, 750), CheapReference()) << parts << " parts";
    EXPECT_EQ(host.CallsNamed("ReportCalcTimes").size(), 1u) << parts << " parts";
    EXPECT_EQ(host.CallsNamed("EndImage").size(), 1u) << parts << " parts";
  }
}

TEST(ConcurrentDistributedRunTest, BandsOnTheirOwnThreadsPaintTheImageOnce) {
  for (const auto& layout : std::vector<std::vector<DWORD>>{{3}, {2, 1, 4}, {16}}) {
    DistributedRun run(layout);
    run.Dispatch(kCheapPreset);
    run.RunWorkers(true);
    EXPECT_EQ(PaintedImage(run.masterHost, 1250, 750), CheapReference());
    EXPECT_EQ(run.masterHost.CallsNamed("ReportCalcTimes").size(), 1u);
    for (std::size_t w = 0; w < layout.size(); ++w)
      EXPECT_EQ(run.workerHosts[w]->CallsNamed("ReportElapsed").size(), 1u) << "worker " << w;
  }
}

// Late results of an earlier run keep arriving while the master dispatches
// the next run: the band table is never read while it is rebuilt. The feeder
// sends a fixed number of results (a stripe far below the image, so the
// band is looked up and nothing is painted) and the master dispatches until
// the feeder is done: a feeder that re-takes the lock at once cannot starve
// the dispatches for an unbounded time, and the host's record stays small.
TEST(ConcurrentDistributedRunTest, LateResultsMeetARebuild) {
  DistributedRun run({4});
  run.Dispatch(kCheapPreset);
  _BAND_RESULT h{};
  h.dwBand = 1;
  h.dwChunk = 100;
  h.wNodeId = 100;
  h.wIndex = 1;
  h.dwPixels = 62500;
  CByteArray message;
  message.SetSize(32 + 4 * 62500);
  std::memcpy(message.GetData(), &h, sizeof h);

  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (int i = 0; i < 500; ++i) run.master.OnNodeData(message);
    fed.store(true);
  });
  for (int dispatches = 0; dispatches < 50 || !fed.load(); ++dispatches) {
    CPlugin::_PLUGIN_PARAMS params;
    params.bDistribute = 1;
    params.baData = PresetBytes(kCheapPreset);
    run.master.RunJob(&params);
  }
  feeder.join();
  EXPECT_EQ(run.master.m_nBandsTotal.Get(), 4u);
  EXPECT_EQ(run.masterHost.putLineCount, 0);
}

}  // namespace
