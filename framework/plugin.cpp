#include "framework/plugin.h"

#include "framework/host.h"

BOOL CPlugin::InitPluginInfo() { return TRUE; }

void CPlugin::OnNodeData(const CByteArray& data) { (void)data; }

BOOL CPlugin::SetupJob(const CNodeDataArray* nodes, BOOL bNoReport) {
  (void)nodes;
  (void)bNoReport;
  return TRUE;
}

BOOL CPlugin::OnJobComplete() { return TRUE; }

int CPlugin::RunJob(_PLUGIN_PARAMS* params) {
  (void)params;
  if (m_bNoReport == 0) CheckCompletion();
  return 0;
}

BOOL CPlugin::SetupNode(const _NODE_SETUP* setup) {
  if (setup == nullptr) ThrowInvalidArgException("null node set-up record");
  m_dwNodeId = setup->dwNodeId;
  m_dwNodeValue = setup->dwValue;
  m_dSeconds.store(0.0);
  m_bMaster = 0;
  ResetRun();
  return TRUE;
}

BOOL CPlugin::OnNodeComplete() { return TRUE; }

int CPlugin::RunNode(_PLUGIN_PARAMS* params) {
  (void)params;
  CheckCompletion();
  return 0;
}

BOOL CPlugin::InitJob(const _JOB_DATA& job) {
  m_nBandsTotal.Set(0);
  m_nBandsDone.Set(0);
  m_job.strName = job.strName;
  m_job.dwExtra = job.dwExtra;
  if (&job != &m_job) {
    m_job.nodes.SetSize(job.nodes.GetSize());
    for (int i = 0; i < job.nodes.GetSize(); ++i) m_job.nodes[i] = job.nodes[i];
  }
  m_bMaster = 1;
  m_bNoReport = job.bNoReport;
  {
    CSingleLock lock(m_csResults);
    m_arrNodeInit.RemoveAll();
  }
  ResetRun();
  const BOOL opened = m_pHost->BeginImage(CStringW(m_job.strName), m_nWidth, m_nHeight, m_job.dwExtra);
  if (opened == 0) return FALSE;
  m_pHost->NotifyJobSetup();
  return TRUE;
}

void CPlugin::CheckCompletion() {
  // No lock: the counters' hooks do nothing. Each execution's count is a
  // release of what it wrote (its timing entry, the lines it handed over)
  // and an acquire of the counts before it, so the one that completes the
  // run sees every execution's data. The counts are distinct values, so
  // exactly one execution meets the expected count, which the host set
  // before the executions started.
  const DWORD done = m_nRunsDone.CountOne();
  if (done != m_nRunsExpected.Load()) return;
  if (m_bMaster != 0) {
    OnJobComplete();
  } else {
    OnNodeComplete();
  }
  ResetRun();
  m_bRunning.store(0);
}

void CPlugin::ResetRun() {
  CSingleLock lock(m_csRun);
  const int count = m_arrHandles.GetSize();
  if (count == 0) return;
  for (int i = 0; i < count; ++i) CloseHandle(m_arrHandles[i]);
  m_arrHandles.RemoveAll();
  m_arrIds.RemoveAll();
  m_arrParams.RemoveAll();
}
