// CPlugin, which every plugin derives from: the interface the host drives
// (nine virtual operations, called by their slot, destructor first) and the
// state that host and plugin share. The host reads and writes several members directly, so
// the member order and types below are part of the shared declaration.
//
// Threads and locks:
// - the executions of one run (RunJob or RunNode) may run at once on one
//   object, on host threads; OnNodeData calls may overlap them and each other;
// - m_csResults serialises whole OnNodeData calls; m_csRun guards m_arrParams,
//   m_arrHandles and m_arrIds; each counter has its own lock. Order:
//   m_csResults, then one counter lock at a time. No other lock of the object
//   is taken while m_csRun is held;
// - CheckCompletion counts without a lock (the counters' CountOne and Load);
// - m_bRunning, the start count of m_stopwatch and m_dSeconds are shared
//   without a lock: atomics, written and read whole.
#pragma once

#include <atomic>

#include "framework/interlocked.h"
#include "framework/records.h"
#include "framework/stopwatch.h"
#include "framework/string_mixins.h"
#include "platform/array.h"
#include "platform/critical_section.h"
#include "platform/handle.h"
#include "platform/types.h"

class CPluginHost;

class CPlugin : public CStringConvert {
 public:
  // The parameters of one execution, created by the host.
  struct _PLUGIN_PARAMS {
    DWORD dwHostValue1 = 0;  // the host's
    DWORD dwIndex = 0;       // part index (local) or band index on the node
    DWORD dwHostValue2 = 0;  // the host's
    DWORD dwCount = 0;       // parts of a local run
    DWORD dwHostValue3 = 0;  // the host's
    BOOL bDistribute = 0;    // non-zero: RunJob partitions and dispatches
    CByteArray baData;       // preset text (UTF-16LE) or the work order
  };

  CPlugin() = default;
  CPlugin(const CPlugin&) = delete;
  CPlugin& operator=(const CPlugin&) = delete;

  // Releases the members in reverse order. Handles still in m_arrHandles are
  // not closed and no completion hook runs.
  ~CPlugin() override = default;

  virtual BOOL InitPluginInfo();
  virtual void OnNodeData(const CByteArray& data);
  virtual BOOL SetupJob(const CNodeDataArray* nodes, BOOL bNoReport);
  virtual BOOL OnJobComplete();
  virtual int RunJob(_PLUGIN_PARAMS* params);
  virtual BOOL SetupNode(const _NODE_SETUP* setup);
  virtual BOOL OnNodeComplete();
  virtual int RunNode(_PLUGIN_PARAMS* params);

  // Stores the job (name, extra value, node list), marks this object as the
  // master, resets the run state and opens the image. FALSE when the host
  // refuses the image; what was stored before stays.
  BOOL InitJob(const _JOB_DATA& job);

  // Counts one finished execution. The execution whose own increment reaches
  // m_nRunsExpected runs the completion hook (through the virtual table), then
  // ResetRun, then clears m_bRunning: exactly once per run, and after every
  // execution's writes before its own count are visible to it.
  void CheckCompletion();

  // Under m_csRun: when m_arrHandles holds entries, closes them in order and
  // empties m_arrHandles, m_arrIds and m_arrParams; otherwise changes nothing.
  void ResetRun();

  using CParamsArray = CArray<_PLUGIN_PARAMS>;

  CCriticalSection m_csResults;
  CCalcReportArray m_arrReports;  // sized by the host only
  CNodeInitArray m_arrNodeInit SPR_GUARDED_BY(m_csResults);
  _PLUGIN_INFO m_info{};
  CByteArray m_buffer;
  CStopwatch m_stopwatch;
  CParamsArray m_arrParams SPR_GUARDED_BY(m_csRun);
  CArray<HANDLE> m_arrHandles SPR_GUARDED_BY(m_csRun);
  CDWordArray m_arrIds SPR_GUARDED_BY(m_csRun);
  CObjectArray<CZeroEvent<short>> m_arrEvents;
  CInterlockedScalar<DWORD> m_nBandsDone;
  CInterlockedScalar<DWORD> m_nBandsTotal;
  int m_nWidth = 0;
  int m_nHeight = 0;
  int m_nStripeLines = 0;
  std::atomic<BOOL> m_bRunning{0};
  BOOL m_bMaster = 0;
  BOOL m_bNoReport = 0;
  _JOB_DATA m_job;
  DWORD m_dwNodeId = 0;
  DWORD m_dwNodeValue = 0;
  std::atomic<double> m_dSeconds{0.0};
  CCriticalSection m_csRun;
  CInterlockedScalar<DWORD> m_nRunsExpected;
  CInterlockedScalar<DWORD> m_nRunsDone;
  CPluginHost* m_pHost = nullptr;

  static_assert(sizeof(std::atomic<BOOL>) == 4 && std::atomic<BOOL>::is_always_lock_free);
  static_assert(sizeof(std::atomic<double>) == 8 && std::atomic<double>::is_always_lock_free);
};
