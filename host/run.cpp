#include "host/run.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "host/band_spread.h"
#include "host/in_process_transport.h"
#include "host/node_messages.h"
#include "host/work_pool.h"
#include "platform/handle.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{100};

// One per execution in m_arrHandles. It stands for nothing the host waits
// on: the host tracks its threads itself, and the plugin closes these in
// ResetRun when a run completes.
class CExecutionHandle final : public CKernelObject {};

RunOutcome Failed(std::string error) {
  RunOutcome outcome;
  outcome.status = RunStatus::kFailed;
  outcome.error = std::move(error);
  return outcome;
}

RunOutcome Interrupted() {
  RunOutcome outcome;
  outcome.status = RunStatus::kInterrupted;
  outcome.error = "interrupted";
  return outcome;
}

bool IsInterrupted(const RunContext& ctx) { return ctx.interrupt != nullptr && ctx.interrupt->load(); }

// Fills the run lists for `count` executions under m_csRun. The plugin gets
// its own copies of the parameters; the executions are handed the host's
// records (`params`), which live until every execution has returned, so
// that a ResetRun on another execution's thread cannot pull them away.
void FillRunLists(CPlugin& plugin, const std::vector<CPlugin::_PLUGIN_PARAMS>& params, bool withHandles) {
  CSingleLock lock(plugin.m_csRun);
  plugin.m_arrParams.RemoveAll();
  plugin.m_arrIds.RemoveAll();
  for (std::size_t i = 0; i < params.size(); ++i) {
    plugin.m_arrParams.Add(params[i]);
    plugin.m_arrIds.Add(static_cast<DWORD>(i));
  }
  if (withHandles)
    for (std::size_t i = 0; i < params.size(); ++i) plugin.m_arrHandles.Add(new CExecutionHandle);
}

// After every execution of a run has returned: what a run that did not
// complete left in the run lists (a completed run's ResetRun has emptied
// them) is closed and emptied here, so no execution handle outlives the run.
void ReclaimRunLists(CPlugin& plugin) {
  CSingleLock lock(plugin.m_csRun);
  for (int i = 0; i < plugin.m_arrHandles.GetSize(); ++i) CloseHandle(plugin.m_arrHandles[i]);
  plugin.m_arrHandles.RemoveAll();
  plugin.m_arrIds.RemoveAll();
  plugin.m_arrParams.RemoveAll();
}

// The plugin object of one run: a slot's, bound to the run's services for
// the run's length, or one of its own, released when the run ends. Used
// like the unique_ptr<CPluginInstance> it may hold.
class CRunPlugin {
 public:
  CRunPlugin(const CModule& module, CPluginSlot* slot, CPluginHost* services, std::string* error) {
    if (slot == nullptr) {
      m_owned = CPluginInstance::Create(module, services, error);
      m_instance = m_owned.get();
      return;
    }
    if (!slot->instance) slot->instance = CPluginInstance::Create(module, services, error);
    m_instance = slot->instance.get();
    if (m_instance != nullptr) (*m_instance)->m_pHost = services;
  }
  ~CRunPlugin() { reset(); }
  CRunPlugin(const CRunPlugin&) = delete;
  CRunPlugin& operator=(const CRunPlugin&) = delete;

  explicit operator bool() const { return m_instance != nullptr; }
  CPluginInstance& operator*() const { return *m_instance; }
  // Releases an own object; leaves a slot's object in its slot, unbound.
  void reset() {
    if (m_instance != nullptr && !m_owned) (*m_instance)->m_pHost = nullptr;
    m_instance = nullptr;
    m_owned.reset();
  }

 private:
  std::unique_ptr<CPluginInstance> m_owned;
  CPluginInstance* m_instance = nullptr;
};

CPlugin::_PLUGIN_PARAMS MakeParams(DWORD index, DWORD count, BOOL distribute, const CByteArray& payload) {
  CPlugin::_PLUGIN_PARAMS p;
  p.dwIndex = index;
  p.dwCount = count;
  p.bDistribute = distribute;
  p.baData = payload;
  return p;
}

// Set by a local run's pool thread around each part: PutLine counts the
// lines the part painted there (PutLine runs on the part's own thread).
thread_local int* t_paintedLines = nullptr;

// The master's services: the image, the stop answer of PutLine, the work
// order out through the transport, and the timing report in.
class CMasterHost final : public CPluginHost {
 public:
  // interrupt: when set, PutLine answers 0 at once, so a stop takes effect
  // at the next line rather than at the next poll of the run's main thread.
  CMasterHost(CHostImage& image, CMasterEndpoint* endpoint, const std::atomic<bool>* interrupt = nullptr)
      : m_image(image), m_endpoint(endpoint), m_interrupt(interrupt) {}

  void SendToNodes(WORD wPluginId, const CByteArray& data) override {
    if (m_endpoint != nullptr) m_endpoint->Broadcast(MakeWorkOrderMessage(wPluginId, data));
  }
  void ReportCalcTimes(const CCalcReportArray& reports) override {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_reports.clear();
      for (int i = 0; i < reports.GetSize(); ++i) m_reports.push_back(reports[i]);
      m_reported = true;
      ++m_reportCount;
    }
    m_changed.notify_all();
  }
  void ReportElapsed(double) override {}
  void SendToMaster(const CByteArray&) override {}
  BOOL BeginImage(const CStringW&, int width, int height, DWORD) override {
    return m_image.Begin(width, height) ? TRUE : FALSE;
  }
  BOOL PutLine(int line, int width, const DWORD* colours) override {
    if (m_image.PutLine(line, width, colours) && t_paintedLines != nullptr) ++*t_paintedLines;
    return (m_stop.load() || (m_interrupt != nullptr && m_interrupt->load())) ? FALSE : TRUE;
  }
  void ReportProgress(int, int) override {}
  void NotifyNodeSetup(DWORD) override {}
  void NotifyJobSetup() override {}
  void NotifyJobReady() override {}
  void EndImage() override {}

  void RequestStop() { m_stop.store(true); }
  bool Reported() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reported;
  }
  std::vector<_CALCREPORT> Reports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
  }
  // A run's completion fires once; more than one report is the plugin's
  // fault, and the run fails with this text.
  std::string ExtraReports() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_reportCount <= 1) return {};
    return "the plugin made " + std::to_string(m_reportCount) + " timing reports for one run";
  }

 private:
  CHostImage& m_image;
  CMasterEndpoint* m_endpoint;
  const std::atomic<bool>* m_interrupt;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_reported = false;
  int m_reportCount = 0;
  std::vector<_CALCREPORT> m_reports;
};

// A worker's services: everything it produces goes to the master.
class CWorkerHost final : public CPluginHost {
 public:
  explicit CWorkerHost(CWorkerEndpoint& endpoint) : m_endpoint(endpoint) {}

  void SendToNodes(WORD, const CByteArray&) override {}
  void ReportCalcTimes(const CCalcReportArray&) override {}
  void ReportElapsed(double seconds) override { m_endpoint.Send(MakeElapsedMessage(m_endpoint.NodeId(), seconds)); }
  void SendToMaster(const CByteArray& data) override {
    m_endpoint.Send(MakeBandResultMessage(m_endpoint.NodeId(), data));
  }
  BOOL BeginImage(const CStringW&, int, int, DWORD) override { return FALSE; }  // a worker has no image
  BOOL PutLine(int, int, const DWORD*) override { return TRUE; }
  void ReportProgress(int index, int percent) override {
    m_endpoint.Send(MakeProgressMessage(m_endpoint.NodeId(), index, percent));
  }
  void NotifyNodeSetup(DWORD) override {}
  void NotifyJobSetup() override {}
  void NotifyJobReady() override {}
  void EndImage() override {}

 private:
  CWorkerEndpoint& m_endpoint;
};

// The first error of a run's threads wins; the rest are dropped.
class CFirstError {
 public:
  void Set(std::string error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_error.empty()) m_error = std::move(error);
  }
  std::string Get() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
  }

 private:
  std::mutex m_mutex;
  std::string m_error;
};

std::vector<TimingRow> RowsFromReports(const std::vector<_CALCREPORT>& reports, TimingRow::Kind kind) {
  std::vector<TimingRow> rows;
  for (const _CALCREPORT& r : reports) rows.push_back(TimingRow{kind, r.wNodeId, r.wIndex, r.dwNodeTag, r.dSeconds});
  return rows;
}

// Sets the job up and writes the ids the plugin's timing entries carry
// (m_job.wNodeId / dwNodeTag are left to the host).
bool SetupMasterJob(CPlugin& plugin, CNodeDataArray& nodes, BOOL noReport, std::string* error) {
  BOOL ok = FALSE;
  if (!GuardPluginCall("InitPluginInfo", error, [&] { plugin.InitPluginInfo(); })) return false;
  if (!GuardPluginCall("SetupJob", error, [&] { ok = plugin.SetupJob(&nodes, noReport); })) return false;
  if (ok == FALSE) {
    *error = "the plugin refused the job (SetupJob returned 0)";
    return false;
  }
  plugin.m_job.wNodeId = kMasterNodeId;
  plugin.m_job.dwNodeTag = NodeTag(kMasterNodeId);
  return true;
}

_NODE_DATA NodeEntry(WORD id, DWORD parallel) {
  _NODE_DATA n{};
  n.dwNodeTag = NodeTag(id);
  n.wNodeId = id;
  n.dwParallel = parallel;
  return n;
}

}  // namespace

int DefaultLocalParts(int threads) {
  constexpr int kPluginLines = 750;
  constexpr int kPartsPerThread = 10;
  if (threads <= 1) return 1;
  for (int parts = kPartsPerThread * threads; parts < kPluginLines; ++parts)
    if (kPluginLines % parts == 0) return parts;
  return kPluginLines;
}

int HardwareThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

RunOutcome RunLocal(const CModule& module, const CByteArray& presetBytes, const LocalRunOptions& options, RunContext& ctx) {
  const int parts = std::max(options.parts, 1);
  const int threadCount = std::clamp(options.threads, 1, parts);
  CMasterHost services(*ctx.image, nullptr, ctx.interrupt);
  std::string error;
  CRunPlugin plugin(module, ctx.plugin, &services, &error);
  if (!plugin) return Failed(error);

  CNodeDataArray nodes;
  nodes.Add(NodeEntry(kMasterNodeId, static_cast<DWORD>(threadCount)));
  if (!SetupMasterJob(**plugin, nodes, FALSE, &error)) return Failed(error);
  // The plugin gives each part the quotient of its lines by the parts and
  // the last part the rest.
  if (const int height = (*plugin)->m_nHeight; parts > height && height > 0 && ctx.note)
    ctx.note(std::to_string(parts) + " parts for " + std::to_string(height) +
             " lines: every part but the last gets no lines, the last all " + std::to_string(height));

  std::vector<CPlugin::_PLUGIN_PARAMS> params;
  params.reserve(static_cast<std::size_t>(parts));
  for (int i = 0; i < parts; ++i) params.push_back(MakeParams(static_cast<DWORD>(i), static_cast<DWORD>(parts), 0, presetBytes));
  (*plugin)->m_arrReports.SetSize(parts);
  (*plugin)->m_nRunsDone.Set(0);
  (*plugin)->m_nRunsExpected.Set(static_cast<DWORD>(parts));
  FillRunLists(**plugin, params, true);
  (*plugin)->m_bRunning.store(1);

  std::unique_ptr<CWorkPool> ownPool;
  CWorkPool* pool = ctx.pool;
  if (pool == nullptr) {
    ownPool = std::make_unique<CWorkPool>(threadCount);
    pool = ownPool.get();
  }
  if (pool->Size() == 0) {
    (*plugin)->m_bRunning.store(0);
    ReclaimRunLists(**plugin);
    return Failed("cannot start a thread for the run");
  }

  std::atomic<int> nextPart{0};
  std::atomic<bool> stopTaking{false};
  CFirstError firstError;
  // Pool threads that may still take or run a part; the last one to leave
  // the parts notes the time.
  std::atomic<int> onParts{pool->Size()};
  Clock::time_point partsDone{};
  // Per part: the pool thread that ran it and the lines it painted; each
  // element is written by one thread and read after every thread has
  // returned.
  std::vector<int> partThread(static_cast<std::size_t>(parts), -1);
  std::vector<int> partLines(static_cast<std::size_t>(parts), 0);
  const std::function<bool()> partsRunning = [&] { return onParts.load() > 0; };
  auto worker = [&](int thread) {
    // Threads beyond the run's thread count take no parts.
    while (thread < threadCount && !stopTaking.load() && !IsInterrupted(ctx)) {
      const int part = nextPart.fetch_add(1);
      if (part >= parts) break;
      const auto slot = static_cast<std::size_t>(part);
      partThread[slot] = thread;
      t_paintedLines = &partLines[slot];
      std::string partError;
      const bool ok = GuardPluginCall("RunJob", &partError, [&] { (*plugin)->RunJob(&params[slot]); });
      t_paintedLines = nullptr;
      if (!ok) {
        firstError.Set(partError);
        stopTaking.store(true);
        services.RequestStop();
      }
    }
    if (onParts.fetch_sub(1) == 1) partsDone = Clock::now();
    if (ctx.afterParts && !stopTaking.load()) ctx.afterParts(partsRunning);
  };

  pool->Start(worker);
  bool interrupted = false;
  while (!pool->WaitFor(kPollInterval)) {
    if (!interrupted && IsInterrupted(ctx)) {
      interrupted = true;
      stopTaking.store(true);
      services.RequestStop();
    }
    if (ctx.progress != nullptr) ctx.progress->Tick({ctx.image->PaintedLines(), ctx.image->Height(), {}});
  }
  ReclaimRunLists(**plugin);
  if (ctx.progress != nullptr) ctx.progress->Clear();

  if (std::string e = firstError.Get(); !e.empty()) return Failed(e);
  if (interrupted || IsInterrupted(ctx)) return Interrupted();
  if (!services.Reported()) return Failed("the run ended without the plugin's timing report");
  if (std::string e = services.ExtraReports(); !e.empty()) return Failed(e);
  RunOutcome outcome;
  outcome.partsDone = partsDone;
  outcome.rows = RowsFromReports(services.Reports(), TimingRow::Kind::kPart);
  outcome.threads = threadCount;
  // The plugin reports part k at position k of m_arrReports.
  for (std::size_t k = 0; k < outcome.rows.size() && k < partThread.size(); ++k) {
    outcome.rows[k].thread = partThread[k];
    outcome.rows[k].lines = partLines[k];
  }
  return outcome;
}

namespace {

// What the master knows about one worker node during a run.
struct WorkerState {
  WORD id = 0;
  DWORD bands = 0;
  bool hello = false;
  bool done = false;
  bool elapsedReported = false;
  double elapsed = 0.0;
  std::map<int, int> percent;  // band index -> latest percentage
  std::set<WORD> finals;       // band indices whose final stripe came
};

class CMasterSession {
 public:
  CMasterSession(CMasterEndpoint& endpoint, RunContext& ctx) : m_endpoint(endpoint), m_ctx(ctx) {
    for (WORD id : endpoint.WorkerIds()) {
      m_order.push_back(id);
      m_workers[id].id = id;
    }
    m_lastMessage = Clock::now();
  }

  // Tells every worker to finish, however the run ended.
  ~CMasterSession() {
    if (m_dispatched && !m_complete) m_endpoint.Broadcast(MakeBareMessage(CMessageKind::kStop, kMasterNodeId));
    m_endpoint.Broadcast(MakeBareMessage(CMessageKind::kFinish, kMasterNodeId));
  }

  enum class Wait { kDone, kFailed, kInterrupted, kTimeout };

  // Receives and handles messages until `done()` holds. On an interrupt the
  // caller decides what to do; on kFailed, *error says why.
  template <typename Done, typename Handle>
  Wait Pump(Done done, Handle handle, std::string* error) {
    while (!done()) {
      if (!m_ignoreInterrupt && IsInterrupted(m_ctx)) return Wait::kInterrupted;
      const auto now = Clock::now();
      if (now - m_lastMessage >= m_ctx.timeout) return Wait::kTimeout;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_ctx.timeout - (now - m_lastMessage));
      CNodeMessage message;
      const CReceiveStatus status = m_endpoint.Receive(std::min(kPollInterval, std::max(left, std::chrono::milliseconds(1))), &message);
      if (status == CReceiveStatus::kClosed) {
        *error = m_endpoint.ClosedReason();
        if (error->empty()) *error = "the connection to the worker nodes was lost";
        m_closed = true;
        return Wait::kFailed;
      }
      if (status == CReceiveStatus::kMessage) {
        m_lastMessage = Clock::now();
        auto it = m_workers.find(message.wNode);
        if (it == m_workers.end()) continue;  // not one of this run's nodes
        WorkerState& w = it->second;
        if (message.kind == CMessageKind::kNodeFailed) {
          *error = "node " + std::to_string(w.id) + ": " + std::string(message.data.begin(), message.data.end());
          return Wait::kFailed;
        }
        if (!handle(w, message, error)) return Wait::kFailed;
      }
      Tick();
    }
    return Wait::kDone;
  }

  void Tick() {
    if (m_ctx.progress == nullptr || !m_ctx.image->Begun()) return;
    ProgressSnapshot s{m_ctx.image->PaintedLines(), m_ctx.image->Height(), {}};
    if (m_dispatched) {
      for (WORD id : m_order) {
        const WorkerState& w = m_workers[id];
        long sum = 0;
        for (const auto& [index, percent] : w.percent) sum += std::clamp(percent, 0, 100);
        s.nodes.push_back({id, w.bands > 0 ? static_cast<int>(sum / static_cast<long>(w.bands)) : 100});
      }
    }
    m_ctx.progress->Tick(s);
  }

  // Bands with lines whose final stripe never came, grouped by node:
  // "node 2 bands 0, 1; node 3 band 0". Band L of the run has lines when
  // L * stripe lines < height (the plugin's own settings).
  std::string MissingBands(int stripeLines, int height) {
    std::string text;
    long band = 0;
    for (WORD id : m_order) {
      const WorkerState& w = m_workers[id];
      std::vector<DWORD> missing;
      for (DWORD k = 0; k < w.bands; ++k, ++band)
        if (band * static_cast<long>(stripeLines) < height && !w.finals.count(static_cast<WORD>(k))) missing.push_back(k);
      if (missing.empty()) continue;
      if (!text.empty()) text += "; ";
      text += "node " + std::to_string(id) + (missing.size() == 1 ? " band " : " bands ");
      for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + std::to_string(missing[i]);
    }
    return text;
  }

  // The bands that own the given lines, in band order: "node 2 band 0,
  // node 3 band 1". Stripe block b (lines b * S .. b * S + S - 1) is band
  // b mod N, counted over the nodes in order.
  std::string BandsOfLines(const std::vector<LineRange>& ranges, int stripeLines) {
    std::vector<std::pair<WORD, DWORD>> owners;  // band number -> node, index
    for (WORD id : m_order)
      for (DWORD k = 0; k < m_workers[id].bands; ++k) owners.emplace_back(id, k);
    if (owners.empty() || stripeLines <= 0) return "no band owns them";
    std::set<std::size_t> bands;
    for (const LineRange& r : ranges)
      for (long block = r.first / stripeLines; block <= r.last / stripeLines; ++block)
        bands.insert(static_cast<std::size_t>(block) % owners.size());
    std::string text;
    for (std::size_t b : bands)
      text += (text.empty() ? "" : ", ") + ("node " + std::to_string(owners[b].first) + " band " + std::to_string(owners[b].second));
    return text;
  }

  std::string NodesNotDone() {
    std::string text;
    for (WORD id : m_order)
      if (!m_workers[id].done) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
  }

  CMasterEndpoint& m_endpoint;
  RunContext& m_ctx;
  std::vector<WORD> m_order;
  std::map<WORD, WorkerState> m_workers;
  Clock::time_point m_lastMessage;
  bool m_dispatched = false;
  bool m_complete = false;
  bool m_ignoreInterrupt = false;  // while draining the bands of a stopped run
  bool m_closed = false;           // the transport closed: nothing more will arrive
};

std::string SecondsText(std::chrono::milliseconds ms) {
  const long long whole = ms.count() / 1000;
  const long long frac = ms.count() % 1000;
  return frac == 0 ? std::to_string(whole) : std::to_string(whole) + "." + std::to_string(1000 + frac).substr(1);
}

}  // namespace

RunOutcome RunMasterNode(const CModule& module, const CByteArray& presetBytes, CMasterEndpoint& endpoint, RunContext& ctx) {
  CMasterHost services(*ctx.image, &endpoint);
  CMasterSession session(endpoint, ctx);
  std::string error;
  if (session.m_order.empty()) return Failed("a node run needs at least one worker node");

  // Every worker announces itself before the job is set up: the node list
  // carries each node's band count.
  int hellos = 0;
  const auto wait = session.Pump([&] { return hellos == static_cast<int>(session.m_order.size()); },
                                 [&](WorkerState& w, const CNodeMessage& m, std::string*) {
                                   DWORD bands = 0;
                                   if (!w.hello && ReadHelloMessage(m, &bands)) {
                                     w.hello = true;
                                     w.bands = bands;
                                     ++hellos;
                                   }
                                   return true;
                                 },
                                 &error);
  if (wait == CMasterSession::Wait::kFailed) return Failed(error);
  if (wait == CMasterSession::Wait::kInterrupted) return Interrupted();
  if (wait == CMasterSession::Wait::kTimeout) {
    std::string silent;
    for (WORD id : session.m_order)
      if (!session.m_workers[id].hello) silent += (silent.empty() ? "" : ", ") + std::to_string(id);
    return Failed("worker nodes " + silent + " did not report for " + SecondsText(ctx.timeout) + " s");
  }

  CRunPlugin plugin(module, ctx.plugin, &services, &error);
  if (!plugin) return Failed(error);
  std::vector<DWORD> nodeBands;
  for (WORD id : session.m_order) nodeBands.push_back(session.m_workers[id].bands);
  const int stripeLines = (*plugin)->m_nStripeLines;
  const DWORD stripes = StripeCount((*plugin)->m_nHeight, stripeLines);
  if (ctx.spreadBands) nodeBands = SpreadBands(nodeBands, stripes);
  if (const auto note = IdleBandsNote(nodeBands, stripes, stripeLines, ctx.spreadBands); note && ctx.note) ctx.note(*note);
  CNodeDataArray nodes;
  nodes.Add(NodeEntry(kMasterNodeId, 0));
  for (std::size_t i = 0; i < session.m_order.size(); ++i) nodes.Add(NodeEntry(session.m_order[i], nodeBands[i]));
  if (!SetupMasterJob(**plugin, nodes, TRUE, &error)) return Failed(error);

  // The dispatching execution: with the no-report flag set it does not end
  // in CheckCompletion, so it gets no handle that nothing would close.
  std::vector<CPlugin::_PLUGIN_PARAMS> params;
  params.push_back(MakeParams(0, 1, 1, presetBytes));
  (*plugin)->m_nRunsDone.Set(0);
  (*plugin)->m_nRunsExpected.Set(1);
  FillRunLists(**plugin, params, false);
  (*plugin)->m_bRunning.store(1);
  session.m_dispatched = true;
  session.m_lastMessage = Clock::now();
  if (!GuardPluginCall("RunJob", &error, [&] { (*plugin)->RunJob(&params[0]); })) {
    (*plugin)->m_bRunning.store(0);
    return Failed(error);
  }

  auto complete = [&] {
    if (!services.Reported()) return false;
    for (WORD id : session.m_order)
      if (!session.m_workers[id].done) return false;
    return true;
  };
  auto handle = [&](WorkerState& w, const CNodeMessage& m, std::string* why) {
    switch (m.kind) {
      case CMessageKind::kBandResult: {
        if (auto header = PeekBandResult(m.data); header && header->bLast && header->wNodeId == w.id)
          w.finals.insert(header->wIndex);
        CByteArray buffer;
        buffer.Append(m.data.data(), static_cast<int>(m.data.size()));
        return GuardPluginCall("OnNodeData", why, [&] { (*plugin)->OnNodeData(buffer); });
      }
      case CMessageKind::kProgress: {
        int index = 0, percent = 0;
        if (ReadProgressMessage(m, &index, &percent)) w.percent[index] = percent;
        return true;
      }
      case CMessageKind::kElapsed:
        w.elapsedReported = ReadElapsedMessage(m, &w.elapsed);
        return true;
      case CMessageKind::kNodeDone:
        w.done = true;
        return true;
      default:
        return true;
    }
  };
  const auto result = session.Pump(complete, handle, &error);
  session.Tick();
  if (ctx.progress != nullptr) ctx.progress->Clear();
  if (result != CMasterSession::Wait::kDone) {
    (*plugin)->m_bRunning.store(0);
    endpoint.Broadcast(MakeBareMessage(CMessageKind::kStop, kMasterNodeId));
  }
  if (result == CMasterSession::Wait::kFailed) {
    if (session.m_closed)
      if (const std::string missing = session.MissingBands((*plugin)->m_nStripeLines, (*plugin)->m_nHeight); !missing.empty())
        error += "; bands whose final stripe never came: " + missing;
    return Failed(error);
  }
  if (result == CMasterSession::Wait::kInterrupted) {
    // Let the stopped bands return before the workers are told to finish.
    std::string ignored;
    session.m_ignoreInterrupt = true;
    session.Pump([&] { return session.NodesNotDone().empty(); }, handle, &ignored);
    return Interrupted();
  }
  if (result == CMasterSession::Wait::kTimeout) {
    const std::string missing = session.MissingBands((*plugin)->m_nStripeLines, (*plugin)->m_nHeight);
    std::string text = "no message from the worker nodes for " + SecondsText(ctx.timeout) + " s; ";
    if (!missing.empty())
      text += "bands whose final stripe never came: " + missing;
    else if (!services.Reported())
      text += "every band's final stripe came, but the plugin made no timing report";
    else
      text += "worker nodes " + session.NodesNotDone() + " never finished";
    return Failed(text);
  }
  session.m_complete = true;
  if (std::string e = services.ExtraReports(); !e.empty()) return Failed(e);
  if (const auto unpainted = ctx.image->UnpaintedRanges(); !unpainted.empty())
    return Failed("the run completed with lines that no band painted: " + DescribeRanges(unpainted) + " (" +
                  session.BandsOfLines(unpainted, (*plugin)->m_nStripeLines) + ")");
  RunOutcome outcome;
  outcome.rows = RowsFromReports(services.Reports(), TimingRow::Kind::kBand);
  outcome.nodeBands = nodeBands;
  for (WORD id : session.m_order) {
    const WorkerState& w = session.m_workers[id];
    if (w.elapsedReported) outcome.rows.push_back(TimingRow{TimingRow::Kind::kElapsed, id, -1, NodeTag(id), w.elapsed});
  }
  return outcome;
}

void ServeWorkerNode(const CModule& module, CWorkerEndpoint& endpoint, DWORD bands, CPluginSlot* slot) {
  const WORD id = endpoint.NodeId();
  CWorkerHost services(endpoint);
  std::string error;
  CRunPlugin plugin(module, slot, &services, &error);
  if (plugin) {
    const _NODE_SETUP setup{id, bands, 0};
    BOOL ok = FALSE;
    if (GuardPluginCall("InitPluginInfo", &error, [&] { (*plugin)->InitPluginInfo(); }) &&
        GuardPluginCall("SetupNode", &error, [&] { ok = (*plugin)->SetupNode(&setup); }) && ok == FALSE)
      error = "the plugin refused the node set-up (SetupNode returned 0)";
  }
  if (!error.empty()) {
    endpoint.Send(MakeFailedMessage(id, error));
    plugin.reset();
  } else {
    endpoint.Send(MakeHelloMessage(id, bands));
  }

  std::vector<CPlugin::_PLUGIN_PARAMS> params;
  std::vector<std::thread> threads;
  std::atomic<int> running{0};
  bool started = false;
  auto band = [&](std::size_t k) {
    std::string bandError;
    if (!GuardPluginCall("RunNode", &bandError, [&] { (*plugin)->RunNode(&params[k]); }))
      endpoint.Send(MakeFailedMessage(id, bandError));
    if (running.fetch_sub(1) == 1) endpoint.Send(MakeBareMessage(CMessageKind::kNodeDone, id));
  };
  for (;;) {
    CNodeMessage message;
    const CReceiveStatus status = endpoint.Receive(std::chrono::milliseconds(500), &message);
    if (status == CReceiveStatus::kClosed) break;
    if (status == CReceiveStatus::kTimeout) continue;
    if (message.kind == CMessageKind::kFinish) break;
    if (!plugin) continue;
    if (message.kind == CMessageKind::kStop) {
      (*plugin)->m_bRunning.store(0);
      continue;
    }
    if (message.kind != CMessageKind::kWorkOrder || started) continue;
    WORD wPluginId = 0;
    CByteArray workOrder;
    if (!ReadWorkOrderMessage(message, &wPluginId, &workOrder)) continue;
    started = true;
    if (wPluginId != (*plugin)->m_info.wPluginId) {
      endpoint.Send(MakeFailedMessage(id, "the work order is for plugin " + std::to_string(wPluginId) + ", this node runs plugin " +
                                              std::to_string((*plugin)->m_info.wPluginId)));
      continue;
    }
    // The master may give this node fewer bands than it announced (never
    // more: a work order naming it more often than that gets the count).
    const DWORD given = std::min(bands, CountWorkOrderRecords(workOrder, id));
    for (DWORD k = 0; k < given; ++k) params.push_back(MakeParams(k, given, 0, workOrder));
    (*plugin)->m_nRunsDone.Set(0);
    (*plugin)->m_nRunsExpected.Set(given);
    FillRunLists(**plugin, params, true);
    (*plugin)->m_bRunning.store(1);
    running.store(static_cast<int>(given));
    if (given == 0) endpoint.Send(MakeBareMessage(CMessageKind::kNodeDone, id));
    for (std::size_t k = 0; k < given; ++k) {
      try {
        threads.emplace_back(band, k);
      } catch (const std::exception& e) {
        (*plugin)->m_bRunning.store(0);
        endpoint.Send(MakeFailedMessage(id, std::string("cannot start a thread: ") + e.what()));
        const int notStarted = static_cast<int>(given - k);
        if (running.fetch_sub(notStarted) == notStarted) endpoint.Send(MakeBareMessage(CMessageKind::kNodeDone, id));
        break;
      }
    }
  }
  if (plugin) (*plugin)->m_bRunning.store(0);
  for (std::thread& t : threads) t.join();
  if (plugin) ReclaimRunLists(**plugin);
}

RunOutcome RunInProcessNodes(const CModule& module, const CByteArray& presetBytes, const std::vector<DWORD>& bands,
                             RunContext& ctx) {
  CInProcessNetwork network(static_cast<int>(bands.size()));
  std::vector<std::thread> workers;
  RunOutcome outcome;
  try {
    for (std::size_t i = 0; i < bands.size(); ++i)
      workers.emplace_back([&, i] { ServeWorkerNode(module, network.Worker(static_cast<int>(i)), bands[i]); });
    outcome = RunMasterNode(module, presetBytes, network.Master(), ctx);
  } catch (const std::exception& e) {
    outcome = Failed(std::string("node run: ") + e.what());
  }
  network.Close();
  for (std::thread& t : workers) t.join();
  return outcome;
}

}  // namespace host
