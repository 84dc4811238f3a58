// The master node of a node run: hears every worker's hello, sets the job
// up, dispatches it and hands band results to the plugin as they arrive.
#include <algorithm>
#include <map>
#include <set>

#include "host/run/band_spread.h"
#include "host/run/run_support.h"
#include "host/run/stripe_check.h"
#include "host/base/seconds_text.h"

namespace host {

using namespace run_detail;

namespace {

// What the master knows about one worker node during a run.
// The bands it was given, and which of them came in, are the recorder's.
struct WorkerState {
  WORD id = 0;
  DWORD bands = 0;     // as its hello said
  bool offer = false;  // the band count is what it could run, not what it was told
  WorkerBinding binding;
  bool hello = false;
  bool done = false;
};

class CMasterSession {
 public:
  CMasterSession(CMasterEndpoint& endpoint, RunContext& ctx)
      : m_endpoint(endpoint), m_ctx(ctx), m_recorder(RecorderOf(ctx, m_ownRecorder)) {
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
  // caller decides what to do; on kFailed, *error says why. The timeout is
  // silence at the transport: it is declared only after a receive found
  // nothing, never because this thread itself was held (a loaded machine)
  // while messages waited for it.
  template <typename Done, typename Handle>
  Wait Pump(Done done, Handle handle, std::string* error) {
    while (!done()) {
      if (!m_ignoreInterrupt && IsInterrupted(m_ctx)) return Wait::kInterrupted;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_ctx.timeout - (Clock::now() - m_lastMessage));
      CNodeMessage message;
      const CReceiveStatus status = m_endpoint.Receive(std::min(kPollInterval, std::max(left, std::chrono::milliseconds(1))), &message);
      if (status == CReceiveStatus::kTimeout && Clock::now() - m_lastMessage >= m_ctx.timeout) return Wait::kTimeout;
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
    if (m_ctx.status == nullptr || !m_ctx.image->Begun()) return;
    m_ctx.status->Progress(m_recorder.Progress());
  }

  // Bands with lines whose final stripe never came, grouped by node:
  // "node 2 bands 0, 1; node 3 band 0", over the bands given out (the
  // recorder's, in node-list order).
  std::string MissingBands() const {
    std::string text;
    const std::vector<CRunRecorder::Band>& bands = m_recorder.Bands();
    for (std::size_t i = 0; i < bands.size();) {
      const WORD node = bands[i].node;
      std::vector<WORD> missing;
      for (; i < bands.size() && bands[i].node == node; ++i)
        if (bands[i].hasLines && !bands[i].final) missing.push_back(bands[i].index);
      if (missing.empty()) continue;
      if (!text.empty()) text += "; ";
      text += "node " + std::to_string(node) + (missing.size() == 1 ? " band " : " bands ");
      for (std::size_t k = 0; k < missing.size(); ++k) text += (k ? ", " : "") + std::to_string(missing[k]);
    }
    return text;
  }

  // The bands that own the given lines, in band order: "node 2 band 0,
  // node 3 band 1". Stripe block b (lines b * S .. b * S + S - 1) is band
  // b mod N of the bands given out.
  std::string BandsOfLines(const std::vector<LineRange>& ranges) const {
    const std::vector<CRunRecorder::Band>& owners = m_recorder.Bands();
    const int stripeLines = m_recorder.StripeLines();
    if (owners.empty() || stripeLines <= 0) return "no band owns them";
    std::set<std::size_t> bands;
    for (const LineRange& r : ranges)
      for (long block = r.first / stripeLines; block <= r.last / stripeLines; ++block)
        bands.insert(static_cast<std::size_t>(block) % owners.size());
    std::string text;
    for (std::size_t b : bands)
      text += (text.empty() ? "" : ", ") + ("node " + std::to_string(owners[b].node) + " band " + std::to_string(owners[b].index));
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
  CRunRecorder m_ownRecorder;
  CRunRecorder& m_recorder;
  std::vector<WORD> m_order;
  std::map<WORD, WorkerState> m_workers;
  Clock::time_point m_lastMessage;
  bool m_dispatched = false;
  bool m_complete = false;
  bool m_ignoreInterrupt = false;  // while draining the bands of a stopped run
  bool m_closed = false;           // the transport closed: nothing more will arrive
};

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
                                   bool offer = false;
                                   WorkerBinding binding;
                                   if (!w.hello && ReadHelloMessage(m, &bands, &offer, &binding)) {
                                     w.hello = true;
                                     w.bands = bands;
                                     w.offer = offer;
                                     w.binding = binding;
                                     ++hellos;
                                   }
                                   return true;
                                 },
                                 &error);
  if (wait == CMasterSession::Wait::kFailed) return Failed(error);
  if (wait == CMasterSession::Wait::kInterrupted) return Interrupted();
  if (wait == CMasterSession::Wait::kTimeout) {
    std::vector<WORD> silent;
    for (WORD id : session.m_order)
      if (!session.m_workers[id].hello) silent.push_back(id);
    return Failed(NodeListText(silent) + " did not report for " + SecondsText(ctx.timeout, SecondsStyle::kMilliseconds) + " s");
  }
  std::vector<BoundWorker> bound;
  for (WORD id : session.m_order)
    if (const WorkerBinding& b = session.m_workers[id].binding; b.Limited()) bound.push_back({id, b.cpus, b.launcherCpus});
  if (const auto note = BoundWorkersNote(bound); note && ctx.status != nullptr) ctx.status->Note(*note);

  CRunPlugin plugin(module, ctx.plugin, &services, &error);
  if (!plugin) return Failed(error);
  std::vector<BandOffer> offers;
  for (WORD id : session.m_order) offers.push_back({session.m_workers[id].bands, session.m_workers[id].offer});
  const int stripeLines = (*plugin)->m_nStripeLines;
  const DWORD stripes = StripeCount((*plugin)->m_nHeight, stripeLines);
  const std::vector<DWORD> nodeBands = GiveOutBands(offers, stripes);
  if (const auto note = IdleBandsNote(offers, nodeBands, stripes, stripeLines)) {
    session.m_recorder.Note(*note);
    if (ctx.status != nullptr) ctx.status->Note(*note);
  }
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
  std::vector<std::pair<WORD, DWORD>> recorded;
  for (std::size_t i = 0; i < session.m_order.size(); ++i) recorded.emplace_back(session.m_order[i], nodeBands[i]);
  session.m_recorder.Dispatched(recorded, stripeLines, (*plugin)->m_nHeight);
  // The master's own image for --verify, made while the workers compute.
  std::unique_ptr<CStripeCheck> check;
  if (ctx.verify) check = std::make_unique<CStripeCheck>(module, presetBytes, HardwareThreads(), ctx.interrupt);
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
        const auto header = PeekBandResult(m.data);
        if (header && header->wNodeId == w.id)
          session.m_recorder.StripeArrived(w.id, header->wIndex, header->dwBand, header->dwChunk, IsFinalStripe(*header));
        CByteArray buffer;
        buffer.Append(m.data.data(), static_cast<int>(m.data.size()));
        const bool ok = GuardPluginCall("OnNodeData", why, [&] { (*plugin)->OnNodeData(buffer); });
        session.m_recorder.StripeDelivered();
        return ok;
      }
      case CMessageKind::kProgress: {
        int index = 0, percent = 0;
        if (ReadProgressMessage(m, &index, &percent)) session.m_recorder.ProgressArrived(w.id, index, percent);
        return true;
      }
      case CMessageKind::kElapsed: {
        double seconds = 0.0;
        if (ReadElapsedMessage(m, &seconds)) session.m_recorder.ElapsedArrived(w.id, seconds);
        return true;
      }
      case CMessageKind::kNodeDone:
        w.done = true;
        session.m_recorder.NodeDone(w.id);
        return true;
      default:
        return true;
    }
  };
  const auto result = session.Pump(complete, handle, &error);
  if (result == CMasterSession::Wait::kTimeout) session.m_recorder.TimedOut();
  session.m_recorder.End();
  session.Tick();
  if (result != CMasterSession::Wait::kDone) {
    (*plugin)->m_bRunning.store(0);
    endpoint.Broadcast(MakeBareMessage(CMessageKind::kStop, kMasterNodeId));
  }
  if (result == CMasterSession::Wait::kFailed) {
    if (session.m_closed)
      if (const std::string missing = session.MissingBands(); !missing.empty())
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
    const std::string missing = session.MissingBands();
    std::string text = "no message from the worker nodes for " + SecondsText(ctx.timeout, SecondsStyle::kMilliseconds) + " s; ";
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
                  session.BandsOfLines(unpainted) + ")");
  RunOutcome outcome;
  if (check) {
    outcome.mismatches = check->Compare(*ctx.image, session.m_recorder, &error);
    if (outcome.mismatches < 0) return Failed(error);
  }
  session.m_recorder.SetReports(services.Reports());
  outcome.rows = session.m_recorder.TimingRows();
  outcome.nodeBands = nodeBands;
  return outcome;
}

}  // namespace host
