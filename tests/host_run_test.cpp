// The host library driving the built module: node runs over a transport
// double that loses a worker's messages (the timeout must name that
// worker's bands), and interrupts that stop local and node runs cleanly.
#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <thread>

#include "host/module/module.h"
#include "host/run/run.h"
#include "host/run/band_spread.h"
#include "host/run/work_pool.h"
#include "host/transport/in_process_transport.h"
#include "host/transport/node_messages.h"
#include "platform/wide_string.h"
#include "tests/node_run_harness.h"
#include "tests/promises.h"

#if !defined(SPRINDAVAL_MODULE_PATH) || !defined(FIXTURE_HELD_MODULE)
#error "SPRINDAVAL_MODULE_PATH and FIXTURE_HELD_MODULE must name the built module and the holding fixture"
#endif

namespace host {
namespace {

using namespace std::chrono_literals;

// A worker's end that passes its hello on and loses everything after it: a
// node that was set up and then never answers.
class CSilencedWorker final : public CWorkerEndpoint {
 public:
  explicit CSilencedWorker(CWorkerEndpoint& inner) : m_inner(inner) {}
  WORD NodeId() const override { return m_inner.NodeId(); }
  void Send(const CNodeMessage& message) override {
    if (message.kind == CMessageKind::kHello) m_inner.Send(message);
  }
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override { return m_inner.Receive(wait, out); }

 private:
  CWorkerEndpoint& m_inner;
};

// The master's end of a transport that closes after passing on the first
// band result, as a process transport does when the job is being ended.
class CClosingMaster final : public CMasterEndpoint {
 public:
  explicit CClosingMaster(CMasterEndpoint& inner) : m_inner(inner) {}
  std::vector<WORD> WorkerIds() const override { return m_inner.WorkerIds(); }
  void Broadcast(const CNodeMessage& message) override { m_inner.Broadcast(message); }
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override {
    if (m_closed) return CReceiveStatus::kClosed;
    const CReceiveStatus status = m_inner.Receive(wait, out);
    if (status == CReceiveStatus::kMessage && out->kind == CMessageKind::kBandResult) m_closed = true;
    return status;
  }
  std::string ClosedReason() const override { return "the job is being ended"; }

 private:
  CMasterEndpoint& m_inner;
  bool m_closed = false;
};

// The master's end of a transport on which one worker's hello announces
// `extra` more bands than the worker said: the master gives it more bands
// than it will run.
class CInflatingMaster final : public CMasterEndpoint {
 public:
  CInflatingMaster(CMasterEndpoint& inner, WORD node, DWORD extra) : m_inner(inner), m_node(node), m_extra(extra) {}
  std::vector<WORD> WorkerIds() const override { return m_inner.WorkerIds(); }
  void Broadcast(const CNodeMessage& message) override { m_inner.Broadcast(message); }
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override {
    const CReceiveStatus status = m_inner.Receive(wait, out);
    DWORD bands = 0;
    if (status == CReceiveStatus::kMessage && out->wNode == m_node && ReadHelloMessage(*out, &bands))
      *out = MakeHelloMessage(m_node, bands + m_extra);
    return status;
  }
  std::string ClosedReason() const override { return m_inner.ClosedReason(); }

 private:
  CMasterEndpoint& m_inner;
  WORD m_node;
  DWORD m_extra;
};

class HostRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module = CModule::Load(SPRINDAVAL_MODULE_PATH, &error);
    ASSERT_TRUE(module) << error;
    ctx.image = &image;
  }

  // The whole figure: the cheapest view.
  CByteArray Preset() const { return platform::ToUtf16LeBytes(u"8"); }

  // Master plus one worker per entry; `silenced` lists the node ids whose
  // messages are lost after their hello. With `poolThreads`, worker i runs
  // its bands on a pool of poolThreads[i] threads. The master's timeout can
  // run out only once every other worker is done (tests/node_run_harness.h),
  // so a loaded machine's pause never names their bands too.
  RunOutcome RunNodes(const std::vector<DWORD>& bands, const std::set<WORD>& silenced,
                      const std::vector<int>& poolThreads = {}) {
    CInProcessNetwork net(static_cast<int>(bands.size()));
    std::vector<std::unique_ptr<CSilencedWorker>> doubles;
    std::vector<std::unique_ptr<CWorkPool>> pools;
    for (int threads : poolThreads) pools.push_back(std::make_unique<CWorkPool>(threads));
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      CWorkerEndpoint* end = &net.Worker(static_cast<int>(i));
      if (silenced.count(end->NodeId())) {
        doubles.push_back(std::make_unique<CSilencedWorker>(*end));
        end = doubles.back().get();
      }
      CWorkPool* pool = i < pools.size() ? pools[i].get() : nullptr;
      workers.emplace_back([this, end, b = bands[i], pool] { ServeWorkerNode(*module, *end, b, nullptr, false, {}, pool); });
    }
    testing_support::FaultPlan patient;
    patient.silentAfterDones = static_cast<int>(bands.size() - silenced.size());
    testing_support::CFaultyMaster master(net.Master(), patient);
    RunOutcome outcome = RunMasterNode(*module, Preset(), master, ctx);
    lastArrival = master.lastArrival;
    for (std::thread& t : workers) t.join();  // the master told every worker to finish
    return outcome;
  }

  std::unique_ptr<CModule> module;
  CHostImage image;
  std::chrono::steady_clock::time_point lastArrival{};  // of RunNodes' last message at the master
  RunContext ctx;
};

// Without a part count the run cuts the plugin's own lines: the smallest
// divisor giving every thread ten parts while parts keep eight lines; else
// the most parts of eight lines whose last part (the rest of the division)
// has less than twice the others' lines; a part a thread at the least.
TEST(DefaultLocalPartsTest, DividesTheImageLines) {
  struct Row {
    int threads, lines, parts;
  };
  const Row rows[] = {
      {1, 750, 1},    {2, 750, 25},  {4, 750, 50},    // divisors with ten a thread
      {15, 750, 93},  {8, 750, 75},                   // 92 of 8 and one of 14; 75 of 10 (80 .. 76 leave a last part too large)
      {100, 750, 107},                                // a part a thread: 106 of 7 and one of 8
      {3, 60, 7},     {2, 7, 2},     {2, 16, 2},      // small images
      {8, 0, 1},      {4, 1, 1},
  };
  for (const Row& r : rows) EXPECT_EQ(DefaultLocalParts(r.threads, r.lines), r.parts) << r.threads << " on " << r.lines;
}

TEST_F(HostRunTest, ALocalRunWithoutAPartCountCutsThePluginsLines) {
  LocalRunOptions options;
  options.parts = 0;
  options.threads = 4;
  const RunOutcome outcome = RunLocal(*module, Preset(), options, ctx);
  ASSERT_EQ(outcome.status, RunStatus::kOk) << outcome.error;
  EXPECT_EQ(outcome.parts, DefaultLocalParts(4, image.Height()));
  EXPECT_EQ(outcome.threads, 4);
  EXPECT_TRUE(image.UnpaintedRanges().empty());
}

TEST_F(HostRunTest, NodeRunOverTheInProcessNetworkCompletes) {
  // The bands on threads of their own, on pools of a thread a band, and
  // on pools with fewer threads than bands (the rest run in turn).
  const std::vector<std::vector<int>> poolCases{{}, {2, 1}, {1, 1}};
  for (const std::vector<int>& pools : poolCases) {
    CHostImage fresh;
    ctx.image = &fresh;
    const RunOutcome outcome = RunNodes({2, 1}, {}, pools);
    ASSERT_EQ(outcome.status, RunStatus::kOk) << outcome.error << " (" << pools.size() << " pools)";
    EXPECT_TRUE(fresh.Begun() && fresh.UnpaintedRanges().empty()) << pools.size() << " pools";
    ASSERT_EQ(outcome.rows.size(), 5u);  // three bands, two nodes' own seconds
  }
}

TEST_F(HostRunTest, WorkerThatNeverAnswersTripsTheTimeoutNamingItsBands) {
  ctx.timeout = 1s;
  const RunOutcome outcome = RunNodes({2, 3, 1}, {2});
  testing_support::ExpectEndedWithinPromise(std::chrono::steady_clock::now() - lastArrival, ctx.timeout,
                                            "a silent worker, from the last message");
  ASSERT_EQ(outcome.status, RunStatus::kFailed);
  EXPECT_NE(outcome.error.find("no message from the worker nodes for 1 s"), std::string::npos) << outcome.error;
  EXPECT_NE(outcome.error.find("bands whose final stripe never came: node 2 bands 0, 1, 2"), std::string::npos)
      << outcome.error;
  EXPECT_EQ(outcome.error.find("node 1"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("node 3"), std::string::npos) << outcome.error;
}

TEST_F(HostRunTest, BandsWithoutLinesAreNotCountedMissing) {
  // Sixteen bands: band 15 starts at line 750 and never sends anything, so
  // silencing its node names only that node's bands that have lines.
  ctx.timeout = 1s;
  const RunOutcome outcome = RunNodes({14, 2}, {2});
  ASSERT_EQ(outcome.status, RunStatus::kFailed);
  EXPECT_NE(outcome.error.find("never came: node 2 band 0"), std::string::npos) << outcome.error;
  EXPECT_EQ(outcome.error.find("band 1"), std::string::npos) << outcome.error;
}

TEST_F(HostRunTest, TransportThatClosesMidRunGivesItsReasonAndTheMissingBands) {
  CInProcessNetwork net(2);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&, i] { ServeWorkerNode(*module, net.Worker(i), 1); });
  CClosingMaster master(net.Master());
  const RunOutcome outcome = RunMasterNode(*module, Preset(), master, ctx);
  for (std::thread& t : workers) t.join();
  ASSERT_EQ(outcome.status, RunStatus::kFailed);
  // Each band has seven or eight stripes, so neither can have finished.
  EXPECT_EQ(outcome.error, "the job is being ended; bands whose final stripe never came: node 1 band 0; node 2 band 0");
}

// A worker given more bands than it announced names at once the bands it
// will not run, and the run fails with that, not at the timeout.
TEST_F(HostRunTest, WorkerGivenMoreBandsThanItAnnouncedNamesTheBandsItWillNotRun) {
  ctx.timeout = 10min;  // the failure must not wait for it
  CInProcessNetwork net(2);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&, i] { ServeWorkerNode(*module, net.Worker(i), 1); });
  CInflatingMaster master(net.Master(), net.Worker(1).NodeId(), 2);
  const RunOutcome outcome = RunMasterNode(*module, Preset(), master, ctx);
  for (std::thread& t : workers) t.join();
  ASSERT_EQ(outcome.status, RunStatus::kFailed);
  EXPECT_EQ(outcome.error, "node " + std::to_string(net.Worker(1).NodeId()) +
                               ": the work order gives this node 3 bands, more than the 1 it announced: bands 1, 2 will not run");
}

TEST_F(HostRunTest, InterruptStopsLocalAndNodeRuns) {
  std::atomic<bool> interrupt{true};
  ctx.interrupt = &interrupt;
  const CByteArray heavy = platform::ToUtf16LeBytes(u"1");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunLocal(*module, heavy, {4, 2}, ctx).status, RunStatus::kInterrupted);
  EXPECT_EQ(RunInProcessNodes(*module, heavy, {2, 2}, ctx).status, RunStatus::kInterrupted);
  testing_support::ExpectEndedWithinPromise(std::chrono::steady_clock::now() - start, ctx.timeout,
                                            "a local and a node run stopped from the start");
}

TEST_F(HostRunTest, InterruptDuringALocalRunEndsItsParts) {
  // The renderer held after its first line (tests/fixture_held_module.cpp):
  // the run cannot end before the interrupt, however fast the machine.
  std::string error;
  const auto held = CModule::Load(FIXTURE_HELD_MODULE, &error);
  ASSERT_TRUE(held) << error;
  std::atomic<bool> interrupt{false};
  ctx.interrupt = &interrupt;
  std::thread later([&] {
    while (image.PaintedLines() == 0) std::this_thread::sleep_for(1ms);
    interrupt.store(true);
  });
  const RunOutcome outcome = RunLocal(*held, platform::ToUtf16LeBytes(u"1"), {2, 2}, ctx);
  later.join();
  EXPECT_EQ(outcome.status, RunStatus::kInterrupted);
  EXPECT_LT(image.PaintedLines(), 750);
}

// --- band spreading ------------------------------------------------------------

std::string Joined(const std::vector<DWORD>& v) {
  std::string s;
  for (DWORD x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
  return s;
}

TEST(BandSpreadTest, AtMostOneBandPerStripeEveryNodeItsShare) {
  struct Row {
    const char* name;
    std::vector<DWORD> offered;
    DWORD stripes;
    std::vector<DWORD> expected;
  };
  const std::vector<DWORD> twenty(20, 1);
  std::vector<DWORD> fifteenThenIdle(15, 1);
  fifteenThenIdle.resize(20, 0);
  const Row rows[] = {
      {"three workers of 15 threads", {15, 15, 15}, 15, {5, 5, 5}},
      {"four workers of 32 threads (Slurm)", {32, 32, 32, 32}, 15, {4, 4, 4, 3}},
      {"a small worker keeps its count", {2, 15, 15}, 15, {2, 7, 6}},
      {"offers below the stripes are used whole", {3, 4}, 15, {3, 4}},
      {"exactly the stripes", {5, 5, 5}, 15, {5, 5, 5}},
      {"one worker", {64}, 15, {15}},
      {"more workers than stripes: the last get none", twenty, 15, fifteenThenIdle},
      {"a worker that offers none", {0, 8, 8}, 15, {0, 8, 7}},
      {"no stripes", {4, 4}, 0, {0, 0}},
      {"no workers", {}, 15, {}},
      {"a taller image", {15, 15}, 16, {8, 8}},
  };
  for (const Row& r : rows) {
    const std::vector<DWORD> got = SpreadBands(r.offered, r.stripes);
    EXPECT_EQ(Joined(got), Joined(r.expected)) << r.name;
    // The rules, whatever the row: at most the stripes in all, at most the
    // offer, and a band for every node that offered one while stripes last.
    const DWORD total = std::accumulate(got.begin(), got.end(), DWORD{0});
    const DWORD offered = std::accumulate(r.offered.begin(), r.offered.end(), DWORD{0});
    EXPECT_EQ(total, std::min(offered, r.stripes)) << r.name;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_LE(got[i], r.offered[i]) << r.name << " node " << i;
  }
}

TEST(BandSpreadTest, StripesAndNotes) {
  EXPECT_EQ(host::StripeCount(750, 50), 15u);
  EXPECT_EQ(host::StripeCount(751, 50), 16u);
  EXPECT_EQ(host::StripeCount(49, 50), 1u);
  EXPECT_EQ(host::StripeCount(0, 50), 0u);
  EXPECT_EQ(host::StripeCount(750, 0), 0u);

  // Named counts are kept, offers share what they leave.
  using host::BandOffer;
  auto offers = [](std::vector<DWORD> counts) {
    std::vector<BandOffer> out;
    for (DWORD c : counts) out.push_back({c, true});
    return out;
  };
  struct Row {
    const char* name;
    std::vector<BandOffer> nodes;
    const char* given;
    const char* note;  // null: none
  };
  const Row rows[] = {
      {"named, within the stripes", {{5, false}, {5, false}, {5, false}}, "5,5,5", nullptr},
      {"named, 3 x 15", {{15, false}, {15, false}, {15, false}}, "15,15,15",
       "45 bands for 15 stripes of 50 lines: 30 bands get no lines"},
      {"named, 20,20", {{20, false}, {20, false}}, "20,20", "40 bands for 15 stripes of 50 lines: 25 bands get no lines"},
      {"named, one too many", {{16, false}}, "16", "16 bands for 15 stripes of 50 lines: 1 band gets no lines"},
      {"offers, every node busy", offers({15, 15, 15, 15}), "4,4,4,3", nullptr},
      {"offers, five idle nodes", offers(std::vector<DWORD>(20, 1)), "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,0,0,0,0,0",
       "5 of 20 worker nodes get no band: a run uses at most 15 bands, one per stripe of 50 lines"},
      {"named and offers share the stripes", {{2, false}, {16, true}, {1, false}, {16, true}}, "2,6,1,6", nullptr},
      {"named take every stripe: offers idle", {{16, false}, {8, true}}, "16,0",
       "1 of 2 worker nodes get no band: a run uses at most 15 bands, one per stripe of 50 lines"},
      {"an offer of none is not idle", {{0, true}, {3, true}}, "0,3", nullptr},
  };
  for (const Row& r : rows) {
    const std::vector<DWORD> given = host::GiveOutBands(r.nodes, 15);
    EXPECT_EQ(Joined(given), r.given) << r.name;
    const auto note = host::IdleBandsNote(r.nodes, given, 15, 50);
    EXPECT_EQ(note.value_or("(none)"), r.note ? r.note : "(none)") << r.name;
  }
}

TEST(BandSpreadTest, BoundWorkersAreNamedOnceWithTheFix) {
  const std::string fix = ": for more, start mpirun with --bind-to none, or with --map-by node:PE=N for N CPUs a rank";
  struct Row {
    std::vector<host::BoundWorker> workers;
    std::string note;  // empty: none
  };
  const Row rows[] = {
      {{}, ""},
      {{{1, 1, 15}}, "worker node 1 is bound to 1 of the 15 CPUs its launcher has" + fix},
      {{{1, 1, 15}, {2, 1, 15}, {3, 1, 15}}, "worker nodes 1, 2 and 3 are bound to 1 of the 15 CPUs their launcher has" + fix},
      {{{2, 1, 16}, {4, 2, 16}}, "worker nodes 2 (1 of 16 CPUs) and 4 (2 of 16 CPUs) are bound to fewer CPUs than their launcher has" + fix},
  };
  for (const Row& r : rows) EXPECT_EQ(host::BoundWorkersNote(r.workers).value_or(""), r.note);
  EXPECT_EQ(host::NodeListText({2}), "worker node 2");
  EXPECT_EQ(host::NodeListText({2, 3}), "worker nodes 2 and 3");
}

}  // namespace
}  // namespace host
