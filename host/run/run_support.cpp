/*
 * Builds the outcomes, run lists, node entries and recorder that a run driver needs around its
 * plugin calls. A driver fills the run lists before it starts executions and reclaims them once
 * those have returned; both steps hold m_csRun, so other holders of that lock never see the lists
 * half changed. Plugin exceptions during job setup come back as false with an error text.
 */
#include "host/run/run_support.h"

#include "platform/handle.h"

namespace host::run_detail {
namespace {

// One per execution in m_arrHandles. It stands for nothing the host waits
// on: the host tracks its threads itself, and the plugin closes these in
// ResetRun when a run completes.
class CExecutionHandle final : public CKernelObject {};

}  // namespace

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

void FillRunLists(CPlugin& plugin, const std::vector<CPlugin::_PLUGIN_PARAMS>& params, bool withHandles) {
  CSingleLock lock(plugin.m_csRun);
  plugin.m_arrParams.RemoveAll();
  plugin.m_arrIds.RemoveAll();
  // Ids are positions in `params`: three entries get ids 0, 1 and 2.
  for (std::size_t i = 0; i < params.size(); ++i) {
    plugin.m_arrParams.Add(params[i]);
    plugin.m_arrIds.Add(static_cast<DWORD>(i));
  }
  // Handles are appended without clearing m_arrHandles first, so the list must already be empty
  // for one handle per execution.
  if (withHandles)
    for (std::size_t i = 0; i < params.size(); ++i) plugin.m_arrHandles.Add(new CExecutionHandle);
}

void ReclaimRunLists(CPlugin& plugin) {
  CSingleLock lock(plugin.m_csRun);
  // Close before RemoveAll, which would drop the handle values still needed here.
  for (int i = 0; i < plugin.m_arrHandles.GetSize(); ++i) CloseHandle(plugin.m_arrHandles[i]);
  plugin.m_arrHandles.RemoveAll();
  plugin.m_arrIds.RemoveAll();
  plugin.m_arrParams.RemoveAll();
}

CPlugin::_PLUGIN_PARAMS MakeParams(DWORD index, DWORD count, BOOL distribute, const CByteArray& payload) {
  CPlugin::_PLUGIN_PARAMS p;
  p.dwIndex = index;
  p.dwCount = count;
  p.bDistribute = distribute;
  p.baData = payload;
  return p;
}

CRunRecorder& RecorderOf(RunContext& ctx, CRunRecorder& own) {
  CRunRecorder& recorder = ctx.recorder != nullptr ? *ctx.recorder : own;
  // Reset before SetImage, since the assignment would overwrite the image pointer too.
  recorder = CRunRecorder{};
  recorder.SetImage(ctx.image);
  return recorder;
}

bool SetupMasterJob(CPlugin& plugin, CNodeDataArray& nodes, BOOL noReport, std::string* error) {
  BOOL ok = FALSE;
  if (!GuardPluginCall("InitPluginInfo", error, [&] { plugin.InitPluginInfo(); })) return false;
  if (!GuardPluginCall("SetupJob", error, [&] { ok = plugin.SetupJob(&nodes, noReport); })) return false;
  // A refusal is no exception, so the guard passes it and it needs its own error text.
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

}  // namespace host::run_detail
