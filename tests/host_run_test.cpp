// The host library driving the built module: node runs over a transport
// double that loses a worker's messages (the timeout must name that
// worker's bands), and interrupts that stop local and node runs cleanly.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "host/module/module.h"
#include "host/run/run.h"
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

}  // namespace
}  // namespace host
