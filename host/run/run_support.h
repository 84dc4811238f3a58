// What the run drivers (local_run.cpp, master_node.cpp, worker_node.cpp,
// in_process_nodes.cpp) share: the plugin object of a run, the run lists,
// the master's services and the outcomes. Internal to the host library.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/base/first_error.h"
#include "host/transport/node_messages.h"
#include "host/run/run.h"
#include "host/record/run_recorder.h"
#include "platform/critical_section.h"

namespace host::run_detail {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollInterval{100};

RunOutcome Failed(std::string error);
RunOutcome Interrupted();
bool IsInterrupted(const RunContext& ctx);

// Fills the run lists for `count` executions under m_csRun. The plugin gets
// its own copies of the parameters; the executions are handed the host's
// records (`params`), which live until every execution has returned, so
// that a ResetRun on another execution's thread cannot pull them away.
void FillRunLists(CPlugin& plugin, const std::vector<CPlugin::_PLUGIN_PARAMS>& params, bool withHandles);

// After every execution of a run has returned: what a run that did not
// complete left in the run lists (a completed run's ResetRun has emptied
// them) is closed and emptied here, so no execution handle outlives the run.
void ReclaimRunLists(CPlugin& plugin);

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

CPlugin::_PLUGIN_PARAMS MakeParams(DWORD index, DWORD count, BOOL distribute, const CByteArray& payload);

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
    CSingleLock lock(m_cs);
    m_reports.clear();
    for (int i = 0; i < reports.GetSize(); ++i) m_reports.push_back(reports[i]);
    m_reported = true;
    ++m_reportCount;
  }
  void ReportElapsed(double) override {}
  void SendToMaster(const CByteArray&) override {}
  BOOL BeginImage(const CStringW&, int width, int height, DWORD) override {
    return m_image.Begin(width, height) ? TRUE : FALSE;
  }
  BOOL PutLine(int line, int width, const DWORD* colours) override {
    if (m_image.PutLine(line, width, colours)) CRunRecorder::LinePainted(line);
    return (m_stop.load() || (m_interrupt != nullptr && m_interrupt->load())) ? FALSE : TRUE;
  }
  void ReportProgress(int, int) override {}
  void NotifyNodeSetup(DWORD) override {}
  void NotifyJobSetup() override {}
  void NotifyJobReady() override {}
  void EndImage() override {}

  void RequestStop() { m_stop.store(true); }
  bool Reported() {
    CSingleLock lock(m_cs);
    return m_reported;
  }
  std::vector<_CALCREPORT> Reports() {
    CSingleLock lock(m_cs);
    return m_reports;
  }
  // A run's completion fires once; more than one report is the plugin's
  // fault, and the run fails with this text.
  std::string ExtraReports() {
    CSingleLock lock(m_cs);
    if (m_reportCount <= 1) return {};
    return "the plugin made " + std::to_string(m_reportCount) + " timing reports for one run";
  }

 private:
  CHostImage& m_image;
  CMasterEndpoint* m_endpoint;
  const std::atomic<bool>* m_interrupt;
  std::atomic<bool> m_stop{false};
  CCriticalSection m_cs;
  bool m_reported SPR_GUARDED_BY(m_cs) = false;
  int m_reportCount SPR_GUARDED_BY(m_cs) = 0;
  std::vector<_CALCREPORT> m_reports SPR_GUARDED_BY(m_cs);
};


// The run's record: the context's, emptied, or `own`.
CRunRecorder& RecorderOf(RunContext& ctx, CRunRecorder& own);

// Sets the job up and writes the ids the plugin's timing entries carry
// (m_job.wNodeId / dwNodeTag are left to the host).
bool SetupMasterJob(CPlugin& plugin, CNodeDataArray& nodes, BOOL noReport, std::string* error);

_NODE_DATA NodeEntry(WORD id, DWORD parallel);

}  // namespace host::run_detail
