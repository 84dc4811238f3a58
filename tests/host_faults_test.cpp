// Node runs through the host library with band results lost, duplicated and
// reordered on their way to the master, and runs stopped at chosen moments.
// Reordering and duplicates change nothing in the image and make one report;
// a lost result ends the run with the band named, never in a hang; a stop
// always ends the run with every execution through the completion check,
// no thread left, and plugin objects that render the next run correctly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "host/base/status.h"
#include "host/module/module.h"
#include "platform/wide_string.h"
#include "tests/node_run_harness.h"
#include "tests/promises.h"

#if !defined(SPRINDAVAL_MODULE_PATH) || !defined(FIXTURE_HELD_MODULE)
#error "SPRINDAVAL_MODULE_PATH and FIXTURE_HELD_MODULE must name the built module and the holding fixture"
#endif

namespace {

using namespace std::chrono_literals;
using host::RunStatus;
using testing_support::ExpectEndedWithinPromise;
using testing_support::ExpectNodeRows;
using testing_support::ExpectWorkersEnded;
using testing_support::NodeRunFaults;
using testing_support::ReferenceImage;
using testing_support::RunNodes;
using testing_support::ThreadCountSettled;

const host::HostPreset& WholeFigure() { return host::kHostPresets[host::kHostPresetCount]; }

class HostFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module = host::CModule::Load(SPRINDAVAL_MODULE_PATH, &error);
    ASSERT_TRUE(module) << error;
    threadsBefore = testing_support::BaselineThreadCount();
  }
  void TearDown() override {
    workerSlots.clear();
    masterSlot.instance.reset();
  }

  // One node run of the whole figure on the kept plugin objects.
  // offers: the counts are what each node could run (the master may give
  // fewer).
  host::RunOutcome Nodes(const std::vector<DWORD>& bands, NodeRunFaults& faults, std::chrono::milliseconds timeout = 30s,
                         const char16_t* preset = u"8", bool offers = false) {
    image = std::make_unique<host::CHostImage>();
    host::RunContext ctx;
    ctx.image = image.get();
    ctx.plugin = &masterSlot;
    ctx.interrupt = &interrupt;
    ctx.timeout = timeout;
    ctx.bandsAreOffers = offers;
    if (workerSlots.size() < bands.size()) workerSlots.resize(bands.size());
    return RunNodes(*module, platform::ToUtf16LeBytes(preset), bands, ctx, &workerSlots, faults);
  }

  void ExpectWholeFigure(const host::RunOutcome& outcome, const std::vector<DWORD>& bands, const std::string& what) {
    ASSERT_EQ(outcome.status, RunStatus::kOk) << what << ": " << outcome.error;
    EXPECT_TRUE(image->Pixels() == ReferenceImage(WholeFigure())) << what;
    EXPECT_EQ(image->StrayLines(), 0) << what;
    ExpectNodeRows(outcome, bands, what);
    ExpectWorkersEnded(workerSlots, bands, what);
    EXPECT_EQ(ThreadCountSettled(threadsBefore), threadsBefore) << what;
  }

  std::unique_ptr<host::CModule> module;
  host::CPluginSlot masterSlot;
  std::vector<host::CPluginSlot> workerSlots;
  std::unique_ptr<host::CHostImage> image;
  std::atomic<bool> interrupt{false};
  int threadsBefore = 0;
};

TEST_F(HostFaultsTest, ReorderedAndDuplicatedResultsChangeNothing) {
  const struct {
    const char* name;
    std::vector<DWORD> bands;
    bool reorder;
    int copies;        // of every band result
    bool finalsOnly;   // duplicate only the final stripes
  } rows[] = {
      {"one band, reordered", {1}, true, 1, false},
      {"two-and-one node list, reordered", {2, 1}, true, 1, false},
      {"sixteen bands, reordered", {5, 5, 6}, true, 1, false},
      {"forty bands, reordered", {20, 20}, true, 1, false},
      {"every result twice", {2, 1}, false, 2, false},
      {"every final stripe twice", {4}, false, 2, true},
      {"every result three times, reordered", {3, 3}, true, 3, false},
  };
  unsigned seed = 1;
  for (const auto& row : rows) {
    NodeRunFaults faults;
    faults.plan.reorder = row.reorder;
    faults.plan.seed = seed++;
    faults.plan.copies = [&row](const host::BandResultHeader& h, int) { return row.finalsOnly && !h.bLast ? 1 : row.copies; };
    const host::RunOutcome outcome = Nodes(row.bands, faults);
    ExpectWholeFigure(outcome, row.bands, row.name);
    if (row.reorder) {
      EXPECT_GT(faults.reordered, 0) << row.name << ": the double reordered nothing";
    }
    if (row.copies > 1) {
      EXPECT_GT(faults.duplicated, 0) << row.name;
    }
  }
}

TEST_F(HostFaultsTest, LostResultsEndTheRunNamingTheBand) {
  // Nodes {4, 1} at the defaults: five bands, stride 250 lines; node 2's
  // band 0 is band 4, with stripes at lines 200, 450 and 700.
  const struct {
    const char* name;
    std::vector<DWORD> bands;
    std::function<bool(const host::BandResultHeader&)> lose;
    bool once;  // lose only the first result that matches
    std::string message;
    std::vector<DWORD> offered;  // non-empty: `bands` is what the master gives out of these offers
  } rows[] = {
      {"a final stripe", {4, 1}, [](const host::BandResultHeader& h) { return h.dwBand == 2 && h.bLast; }, false,
       "bands whose final stripe never came: node 1 band 2", {}},
      {"every result of one node", {2, 3}, [](const host::BandResultHeader& h) { return h.wNodeId == 2; }, false,
       "bands whose final stripe never came: node 2 bands 0, 1, 2", {}},
      {"the only band's final stripe", {1}, [](const host::BandResultHeader& h) { return h.bLast; }, false,
       "bands whose final stripe never came: node 1 band 0", {}},
      {"a stripe before the final one", {4, 1}, [](const host::BandResultHeader& h) { return h.dwBand == 4 && !h.bLast; }, true,
       "the run completed with lines that no band painted: 200-249 (node 2 band 0)", {}},
      // Offers of 20 bands each share the 15 stripes as 8 and 7: the bands
      // named are the ones given out.
      {"every result of a node that offered more", {8, 7}, [](const host::BandResultHeader& h) { return h.wNodeId == 2; },
       false, "bands whose final stripe never came: node 2 bands 0, 1, 2, 3, 4, 5, 6", {20, 20}},
  };
  for (const auto& row : rows) {
    NodeRunFaults faults;
    bool lostOne = false;
    faults.plan.copies = [&](const host::BandResultHeader& h, int) {
      if (!row.lose(h) || (row.once && lostOne)) return 1;
      lostOne = true;
      return 0;
    };
    const bool offers = !row.offered.empty();
    // The master's timeout can run out only once every worker is done.
    faults.plan.silentAfterDones = static_cast<int>(row.bands.size());
    const host::RunOutcome outcome = Nodes(offers ? row.offered : row.bands, faults, 500ms, u"8", offers);
    ExpectEndedWithinPromise(std::chrono::steady_clock::now() - faults.lastArrival, 500ms,
                             std::string("lost results, ") + row.name + ", from the last message");
    EXPECT_GT(faults.dropped, 0) << row.name;
    ASSERT_EQ(outcome.status, RunStatus::kFailed) << row.name;
    EXPECT_NE(outcome.error.find(row.message), std::string::npos) << row.name << ": " << outcome.error;
    ExpectWorkersEnded(workerSlots, row.bands, row.name);
    EXPECT_EQ(ThreadCountSettled(threadsBefore), threadsBefore) << row.name;
  }
  // The same objects render the next run whole.
  NodeRunFaults clean;
  ExpectWholeFigure(Nodes({4, 1}, clean), {4, 1}, "after the lost results");
}

TEST_F(HostFaultsTest, StopsAtAnyMomentEndTheRun) {
  // Each stop is set by the n-th message itself, before the messages that
  // would complete the run are sent or handed on, so it lands inside the
  // run however fast the machine.
  const struct {
    const char* name;
    std::vector<DWORD> bands;
    host::CMessageKind workerKind;  // stop after the n-th worker message of this kind...
    bool atMaster;                  // ...or the n-th band result handed to the master
    int n;
  } rows[] = {
      {"between lines, first line", {2, 2}, host::CMessageKind::kProgress, false, 1},
      {"between lines, inside a stripe", {3, 1}, host::CMessageKind::kProgress, false, 77},
      {"between stripes", {2, 2}, host::CMessageKind::kBandResult, false, 1},
      {"between stripes, later", {1, 1, 1}, host::CMessageKind::kBandResult, false, 4},
      {"during collection", {2, 2}, host::CMessageKind::kBandResult, true, 1},
      {"during collection, later", {4}, host::CMessageKind::kBandResult, true, 3},
  };
  for (const auto& row : rows) {
    interrupt.store(false);
    std::atomic<int> seen{0};
    std::atomic<std::chrono::steady_clock::time_point> stoppedAt{};
    NodeRunFaults faults;
    auto count = [&](const host::CNodeMessage& m) {
      if (m.kind == row.workerKind && seen.fetch_add(1) + 1 == row.n) {
        stoppedAt.store(std::chrono::steady_clock::now());
        interrupt.store(true);
      }
    };
    if (row.atMaster)
      faults.plan.onDeliver = count;
    else
      faults.onWorkerSend = count;
    const host::RunOutcome outcome = Nodes(row.bands, faults, 30s, u"1");
    ExpectEndedWithinPromise(std::chrono::steady_clock::now() - stoppedAt.load(), 30s, std::string("stop ") + row.name);
    EXPECT_EQ(outcome.status, RunStatus::kInterrupted) << row.name << ": " << outcome.error;
    ExpectWorkersEnded(workerSlots, row.bands, row.name);
    EXPECT_EQ(ThreadCountSettled(threadsBefore), threadsBefore) << row.name << ": a thread was left";
  }
  interrupt.store(false);
  NodeRunFaults clean;
  ExpectWholeFigure(Nodes({2, 2}, clean), {2, 2}, "after the stops");
}

TEST_F(HostFaultsTest, AMasterThatPausesDoesNotTakeItsOwnPauseForTheWorkersSilence) {
  // The master's thread held, between two messages, for twice the timeout
  // while a worker's message waits at its end: what a loaded machine does
  // to it. Messages came; the workers were never silent, and the run
  // completes.
  class CPausingDisplay final : public host::CProgressDisplay {
   public:
    CPausingDisplay(std::function<bool()> queued, std::chrono::milliseconds pause) : m_queued(std::move(queued)), m_pause(pause) {}
    void Show(const host::ProgressSnapshot&) override {
      if (paused) return;
      paused = true;
      const auto start = std::chrono::steady_clock::now();
      while (!m_queued()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_until(start + m_pause);
    }
    void Clear() override {}
    bool paused = false;

   private:
    std::function<bool()> m_queued;
    std::chrono::milliseconds m_pause;
  };
  const std::vector<DWORD> bands{2, 2};
  std::atomic<int> sent{0}, taken{0};
  NodeRunFaults faults;
  faults.onWorkerSend = [&](const host::CNodeMessage&) { sent.fetch_add(1); };
  faults.plan.onDeliver = [&](const host::CNodeMessage&) { taken.fetch_add(1); };
  auto owned = std::make_unique<CPausingDisplay>([&] { return sent.load() > taken.load(); }, 400ms);
  CPausingDisplay& display = *owned;
  std::ostringstream err;
  host::CStatus status(err, "test", std::move(owned));
  image = std::make_unique<host::CHostImage>();
  host::RunContext ctx;
  ctx.image = image.get();
  ctx.plugin = &masterSlot;
  ctx.timeout = 200ms;
  ctx.status = &status;
  workerSlots.resize(bands.size());
  const host::RunOutcome outcome =
      RunNodes(*module, platform::ToUtf16LeBytes(u"8"), bands, ctx, &workerSlots, faults);
  EXPECT_TRUE(display.paused) << "the master never showed progress";
  ExpectWholeFigure(outcome, bands, "a master held for twice the timeout");
}

TEST_F(HostFaultsTest, LocalStopsEndEveryStartedPart) {
  // The renderer held after the row's line count (tests/fixture_held_module.cpp):
  // the run cannot end before the stop.
  std::string error;
  const auto held = host::CModule::Load(FIXTURE_HELD_MODULE, &error);
  ASSERT_TRUE(held) << error;
  host::CPluginSlot heldSlot;
  const struct {
    const char* name;
    int parts, threads;
    int afterLines;  // stop once this many lines are painted
  } rows[] = {
      {"first line, one thread", 4, 1, 1},
      {"inside the first parts", 8, 4, 40},
      {"many small parts", 300, 8, 100},
  };
  for (const auto& row : rows) {
    interrupt.store(false);
    image = std::make_unique<host::CHostImage>();
    host::RunContext ctx;
    ctx.image = image.get();
    ctx.plugin = &heldSlot;
    ctx.interrupt = &interrupt;
    if (heldSlot.instance) (*heldSlot.instance)->m_arrReports.RemoveAll();
    setenv("SPRINDAVAL_FIXTURE_HOLD_AFTER", std::to_string(row.afterLines).c_str(), 1);
    std::thread trigger([&] {
      // The held line is painted before the part waits.
      while (image->PaintedLines() < row.afterLines) std::this_thread::sleep_for(1ms);
      interrupt.store(true);
    });
    const host::RunOutcome outcome =
        host::RunLocal(*held, platform::ToUtf16LeBytes(u"1"), {row.parts, row.threads}, ctx);
    trigger.join();
    unsetenv("SPRINDAVAL_FIXTURE_HOLD_AFTER");
    EXPECT_EQ(outcome.status, RunStatus::kInterrupted) << row.name << ": " << outcome.error;
    EXPECT_LT(image->PaintedLines(), 750) << row.name;
    // Each part that ran wrote its timing entry and then went through the
    // completion check; the parts never started did neither.
    CPlugin& plugin = **heldSlot.instance;
    DWORD ran = 0;
    for (int i = 0; i < plugin.m_arrReports.GetSize(); ++i) ran += plugin.m_arrReports[i].dwNodeTag == host::NodeTag(0) ? 1 : 0;
    EXPECT_GT(ran, 0u) << row.name;
    EXPECT_EQ(plugin.m_nRunsDone.Get(), ran) << row.name;
    EXPECT_EQ(plugin.m_pHost, nullptr) << row.name;
    EXPECT_EQ(ThreadCountSettled(threadsBefore), threadsBefore) << row.name << ": a thread was left";
  }
  // The same object renders the next run whole.
  image = std::make_unique<host::CHostImage>();
  interrupt.store(false);
  setenv("SPRINDAVAL_FIXTURE_HOLD_AFTER", "0", 1);
  host::RunContext ctx;
  ctx.image = image.get();
  ctx.plugin = &heldSlot;
  const host::RunOutcome whole = host::RunLocal(*held, platform::ToUtf16LeBytes(u"8"), {4, 2}, ctx);
  unsetenv("SPRINDAVAL_FIXTURE_HOLD_AFTER");
  ASSERT_EQ(whole.status, RunStatus::kOk) << whole.error;
  EXPECT_TRUE(image->Pixels() == ReferenceImage(WholeFigure())) << "after the stops";
}

TEST_F(HostFaultsTest, ASecondTimingReportFailsTheRun) {
  std::string error;
  const auto doubling = host::CModule::Load(FIXTURE_DOUBLE_REPORT_MODULE, &error);
  ASSERT_TRUE(doubling) << error;
  image = std::make_unique<host::CHostImage>();
  host::RunContext ctx;
  ctx.image = image.get();
  const host::RunOutcome outcome = host::RunLocal(*doubling, platform::ToUtf16LeBytes(u"8"), {1, 1}, ctx);
  EXPECT_EQ(outcome.status, RunStatus::kFailed);
  EXPECT_EQ(outcome.error, "the plugin made 2 timing reports for one run");
}

}  // namespace
