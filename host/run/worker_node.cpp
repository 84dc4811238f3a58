// A worker node of a node run: its plugin object, one thread per band.
#include <algorithm>
#include <optional>
#include <thread>

#include "framework/messages.h"
#include "host/run/run_support.h"
#include "host/run/work_pool.h"
#include "platform/spin_wait.h"

namespace host {

using namespace run_detail;

namespace {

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

// "the work order gives this node 3 bands, more than the 1 it announced:
// bands 1, 2 will not run". The executions run indexes 0 .. announced - 1,
// so the records beyond are those with a higher index.
std::string BandsBeyondTheAnnounced(const CByteArray& workOrder, WORD id, DWORD announced, DWORD inOrder) {
  std::vector<WORD> beyond;
  _WORK_ORDER record;
  for (DWORD i = 0, n = CompleteWorkOrderRecords(workOrder); i < n; ++i)
    if (ReadWorkOrderRecord(workOrder, i, &record) && record.nodeInit.wNodeId == id && record.nodeInit.wIndex >= announced)
      beyond.push_back(record.nodeInit.wIndex);
  std::string text = "the work order gives this node " + std::to_string(inOrder) + " bands, more than the " +
                     std::to_string(announced) + " it announced: ";
  if (beyond.empty()) return text + "the others repeat indexes of bands it runs";
  text += beyond.size() == 1 ? "band " : "bands ";
  for (std::size_t k = 0; k < beyond.size(); ++k) text += (k ? ", " : "") + std::to_string(beyond[k]);
  return text + " will not run";
}

}  // namespace

bool BandPoolFits(int threads) {
  return platform::CSpinSeat::Taken() + platform::CCpuClaim::Made() + threads <= platform::UsableCpus();
}

void ServeWorkerNode(const CModule& module, CWorkerEndpoint& endpoint, DWORD bands, CPluginSlot* slot, bool offer,
                     WorkerBinding binding, CWorkPool* pool) {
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
    endpoint.Send(MakeHelloMessage(id, bands, offer, binding));
  }

  std::vector<CPlugin::_PLUGIN_PARAMS> params;
  std::vector<std::thread> threads;  // without a pool: one a band
  // Their CPUs, for the spin rule of the threads that wait meanwhile (the
  // message threads of the run); a pool's threads hold seats of their own.
  std::optional<platform::CCpuClaim> bandCpus;
  std::atomic<int> running{0};
  bool started = false;
  bool poolBusy = false;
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
    // The master may give this node fewer bands than it announced. It runs
    // no more than it announced: for more, the master hears at once which
    // bands will not run, rather than at its timeout.
    const DWORD inOrder = CountWorkOrderRecords(workOrder, id);
    const DWORD given = std::min(bands, inOrder);
    if (inOrder > bands) endpoint.Send(MakeFailedMessage(id, BandsBeyondTheAnnounced(workOrder, id, bands, inOrder)));
    for (DWORD k = 0; k < given; ++k) params.push_back(MakeParams(k, given, 0, workOrder));
    (*plugin)->m_nRunsDone.Set(0);
    (*plugin)->m_nRunsExpected.Set(given);
    FillRunLists(**plugin, params, true);
    (*plugin)->m_bRunning.store(1);
    running.store(static_cast<int>(given));
    if (given == 0) {
      endpoint.Send(MakeBareMessage(CMessageKind::kNodeDone, id));
      continue;
    }
    if (pool == nullptr) {
      bandCpus.emplace(static_cast<int>(given));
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
      continue;
    }
    const int poolThreads = pool->Size();
    if (poolThreads == 0) {
      (*plugin)->m_bRunning.store(0);
      endpoint.Send(MakeFailedMessage(id, "cannot start a thread for the bands"));
      endpoint.Send(MakeBareMessage(CMessageKind::kNodeDone, id));
      continue;
    }
    // Thread t runs bands t, t + poolThreads, ...: all of them at once
    // when the pool has a thread a band.
    pool->Start([&, poolThreads, given](int t) {
      for (std::size_t k = static_cast<std::size_t>(t); k < given; k += static_cast<std::size_t>(poolThreads)) band(k);
    });
    poolBusy = true;
  }
  if (plugin) (*plugin)->m_bRunning.store(0);
  for (std::thread& t : threads) t.join();
  bandCpus.reset();
  if (poolBusy)
    while (!pool->WaitFor(std::chrono::hours(1))) {
    }
  if (plugin) ReclaimRunLists(**plugin);
}
}  // namespace host
