// Node runs through the host library with transport doubles between the
// nodes, for the fault, stop and stress tests: a master end that drops,
// duplicates or reorders band results, and a worker end that lets a test
// watch (and act on) every message a worker sends. Also the checks every
// such test makes: reference images, thread counts, and the plugin objects'
// own bookkeeping after a run.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "fractal/fractal.h"
#include "host/transport/in_process_transport.h"
#include "host/transport/node_messages.h"
#include "host/session/presets.h"
#include "host/run/run.h"

namespace testing_support {

// Threads of this process now.
inline int ThreadCount();

// The thread count once the threads a run joined are gone: a joined thread
// can still be listed for a moment while the kernel finishes its exit, so
// the count is read again until it is back to `expected` (for up to 30 s: a
// loaded machine, never a measure). A thread that was left running keeps it
// above.
inline int ThreadCountSettled(int expected) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int n = ThreadCount();
  while (n > expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadCount();
  }
  return n;
}

// The thread count to compare with after a run: measured once a thread has
// been started and joined, so that threads a sanitizer runtime starts with
// the first thread count from the beginning, and once that thread is no
// longer listed (a joined thread can be, for a moment: counted then, the
// baseline would be one too high, and a run's count, back to the true
// baseline, would look one short, or one thread left would go unseen).
inline int BaselineThreadCount() {
  pid_t tid = 0;
  std::thread([&tid] { tid = gettid(); }).join();
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(std::filesystem::exists(task)) << "a joined thread is still listed after 30 s";
  return ThreadCount();
}

inline int ThreadCount() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The engine's image of a host preset at the plugin's image settings,
// computed once per preset and test program.
inline const std::vector<DWORD>& ReferenceImage(const host::HostPreset& preset) {
  static std::mutex mutex;
  static std::map<int, std::vector<DWORD>> cache;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, fresh] = cache.try_emplace(preset.number);
  if (fresh) {
    CSprindaval engine;
    engine.m_Params.dOriginX = preset.originX;
    engine.m_Params.dOriginY = preset.originY;
    engine.m_Params.dExtent = preset.extent;
    engine.m_Params.nMaxIter = preset.maxIter;
    engine.m_Params.nHeight = 750;
    engine.m_Params.nWidth = 1250;
    engine.InitPalette();
    engine.InitIterColors();
    it->second.resize(1250 * 750);
    for (int y = 0; y < 750; ++y) engine.CalcLine(y, it->second.data() + static_cast<std::size_t>(y) * 1250);
  }
  return it->second;
}

// What the faulty master end does with each band result.
struct FaultPlan {
  // Copies of the n-th band result (0-based, in arrival order) to deliver:
  // 0 drops it, 2 duplicates it. Null: one copy of each.
  std::function<int(const host::BandResultHeader& header, int n)> copies;
  // Hold every band result until every worker has said kNodeDone, then
  // deliver them in an order shuffled with this seed, then the kNodeDones.
  bool reorder = false;
  unsigned seed = 0;
  // Called as each message is handed to the master (for stops during
  // collection). Runs on the master's thread.
  std::function<void(const host::CNodeMessage&)> onDeliver;  // Until this many workers have said kNodeDone, Receive waits for the
  // next message however long that takes, up to a minute of silence (a
  // hang: then the master's timeout runs as told; 0: only as long as it is
  // told). The master's timeout can then run out only once nothing more is
  // to come: a pause of a loaded machine's workers is never taken for the
  // silence a lost result leaves.
  int silentAfterDones = 0;
};

class CFaultyMaster final : public host::CMasterEndpoint {
 public:
  CFaultyMaster(host::CMasterEndpoint& inner, FaultPlan plan)
      : lastArrival(std::chrono::steady_clock::now()), m_inner(inner), m_plan(std::move(plan)), m_random(m_plan.seed) {}

  std::vector<WORD> WorkerIds() const override { return m_inner.WorkerIds(); }
  void Broadcast(const host::CNodeMessage& message) override { m_inner.Broadcast(message); }

  host::CReceiveStatus Receive(std::chrono::milliseconds wait, host::CNodeMessage* out) override {
    // The transport is asked at least once, also when the wait is (or has
    // become) shorter than a millisecond.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (bool asked = false; m_ready.empty(); asked = true) {
      const bool patient = m_dones < m_plan.silentAfterDones &&
                           std::chrono::steady_clock::now() - lastArrival < std::chrono::minutes(1);
      const auto left = patient ? std::chrono::milliseconds(100)
                                : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 && asked) return host::CReceiveStatus::kTimeout;
      host::CNodeMessage message;
      const host::CReceiveStatus status = m_inner.Receive(std::max(left, std::chrono::milliseconds(0)), &message);
      if (status == host::CReceiveStatus::kTimeout && patient) continue;
      if (status != host::CReceiveStatus::kMessage) return status;
      Take(std::move(message));
    }
    *out = std::move(m_ready.front());
    m_ready.pop_front();
    if (m_plan.onDeliver) m_plan.onDeliver(*out);
    return host::CReceiveStatus::kMessage;
  }

  int dropped = 0;
  int duplicated = 0;
  int reordered = 0;  // results delivered at another place than they arrived
  std::chrono::steady_clock::time_point lastArrival{};  // of the last message taken from the transport

 private:
  void Take(host::CNodeMessage message) {
    lastArrival = std::chrono::steady_clock::now();
    if (message.kind == host::CMessageKind::kNodeDone) ++m_dones;
    if (message.kind == host::CMessageKind::kBandResult) {
      const auto header = host::PeekBandResult(message.data);
      const int copies = m_plan.copies && header ? m_plan.copies(*header, m_results++) : 1;
      if (copies == 0) ++dropped;
      if (copies > 1) duplicated += copies - 1;
      for (int c = 0; c < copies; ++c) (m_plan.reorder ? m_held : m_ready).push_back(message);
      return;
    }
    if (m_plan.reorder && message.kind == host::CMessageKind::kNodeDone) {
      m_heldDone.push_back(std::move(message));
      if (m_heldDone.size() == m_inner.WorkerIds().size()) Release();
      return;
    }
    m_ready.push_back(std::move(message));
  }

  void Release() {
    std::vector<std::size_t> order(m_held.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), m_random);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] != i) ++reordered;
      m_ready.push_back(m_held[order[i]]);
    }
    m_held.clear();
    for (auto& done : m_heldDone) m_ready.push_back(std::move(done));
    m_heldDone.clear();
  }

  host::CMasterEndpoint& m_inner;
  FaultPlan m_plan;
  std::mt19937 m_random;
  int m_results = 0;
  int m_dones = 0;  // kNodeDone messages taken from the transport
  std::deque<host::CNodeMessage> m_ready;
  std::deque<host::CNodeMessage> m_held;
  std::vector<host::CNodeMessage> m_heldDone;
};

// A worker's end that shows a hook every message before sending it. The
// hook runs on the sending thread: the node's band executions send at once.
class CWatchedWorker final : public host::CWorkerEndpoint {
 public:
  CWatchedWorker(host::CWorkerEndpoint& inner, std::function<void(const host::CNodeMessage&)> onSend)
      : m_inner(inner), m_onSend(std::move(onSend)) {}
  WORD NodeId() const override { return m_inner.NodeId(); }
  void Send(const host::CNodeMessage& message) override {
    if (m_onSend) m_onSend(message);
    m_inner.Send(message);
  }
  host::CReceiveStatus Receive(std::chrono::milliseconds wait, host::CNodeMessage* out) override {
    return m_inner.Receive(wait, out);
  }

 private:
  host::CWorkerEndpoint& m_inner;
  std::function<void(const host::CNodeMessage&)> m_onSend;
};

struct NodeRunFaults {
  FaultPlan plan;
  std::function<void(const host::CNodeMessage&)> onWorkerSend;  // every worker's messages
  int dropped = 0, duplicated = 0, reordered = 0;               // what the plan did
  std::chrono::steady_clock::time_point lastArrival{};          // the last message that reached the master's end
};

// Master and one worker node per entry of `bands` over an in-process
// network, the master's end behind a CFaultyMaster; worker w takes its
// plugin object from workerSlots[w] when slots are given; with
// ctx.bandsAreOffers each count is an offer the master may cut. Returns when the
// master has told every worker to finish and every worker thread has ended.
inline host::RunOutcome RunNodes(const host::CModule& module, const CByteArray& preset, const std::vector<DWORD>& bands,
                                 host::RunContext& ctx, std::vector<host::CPluginSlot>* workerSlots, NodeRunFaults& faults) {
  host::CInProcessNetwork net(static_cast<int>(bands.size()));
  std::vector<std::unique_ptr<CWatchedWorker>> ends;
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    ends.push_back(std::make_unique<CWatchedWorker>(net.Worker(static_cast<int>(i)), faults.onWorkerSend));
    host::CPluginSlot* slot = workerSlots != nullptr ? &(*workerSlots)[i] : nullptr;
    workers.emplace_back([&module, end = ends.back().get(), b = bands[i], slot, offer = ctx.bandsAreOffers] {
      host::ServeWorkerNode(module, *end, b, slot, offer);
    });
  }
  CFaultyMaster master(net.Master(), faults.plan);
  host::RunOutcome outcome = host::RunMasterNode(module, preset, master, ctx);
  for (std::thread& t : workers) t.join();
  faults.dropped = master.dropped;
  faults.duplicated = master.duplicated;
  faults.reordered = master.reordered;
  faults.lastArrival = master.lastArrival;
  return outcome;
}

// After a node run that ended (completed or stopped): every band execution
// of every worker went through the completion check once, and each node's
// completion ran (it clears the running flag).
inline void ExpectWorkersEnded(std::vector<host::CPluginSlot>& slots, const std::vector<DWORD>& bands, const std::string& what) {
  for (std::size_t w = 0; w < bands.size(); ++w) {
    ASSERT_TRUE(slots[w].instance) << what << ": worker " << w + 1 << " has no plugin object";
    CPlugin& p = **slots[w].instance;
    EXPECT_EQ(p.m_nRunsDone.Get(), bands[w]) << what << ": worker " << w + 1 << " executions through the completion check";
    EXPECT_EQ(p.m_bRunning.load(), 0) << what << ": worker " << w + 1 << " completion did not run";
    EXPECT_EQ(p.m_pHost, nullptr) << what << ": worker " << w + 1 << " still bound to a run's services";
  }
}

// The rows a completed node run reports: one per band in band order, then
// each node's own seconds. A band with lines (band L starts at line 50 L,
// below 750) reports the seconds its final stripe carried, never 0: a 0
// means the report came before that band's final stripe.
inline void ExpectNodeRows(const host::RunOutcome& outcome, const std::vector<DWORD>& bands, const std::string& what) {
  std::vector<std::pair<int, int>> expected, got;  // node, index (-1: node seconds)
  for (std::size_t n = 0; n < bands.size(); ++n)
    for (DWORD k = 0; k < bands[n]; ++k) expected.emplace_back(static_cast<int>(n + 1), static_cast<int>(k));
  for (std::size_t n = 0; n < bands.size(); ++n) expected.emplace_back(static_cast<int>(n + 1), -1);
  for (const host::TimingRow& r : outcome.rows) got.emplace_back(r.node, r.index);
  EXPECT_EQ(got, expected) << what;
  for (std::size_t band = 0; band < outcome.rows.size() && band < 15; ++band) {
    const host::TimingRow& r = outcome.rows[band];
    if (r.kind == host::TimingRow::Kind::kBand) {
      EXPECT_GT(r.seconds, 0.0) << what << ": band " << band << " reported before its final stripe";
    }
  }
}

}  // namespace testing_support
