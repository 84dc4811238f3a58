// The concrete plugin the module's factory creates: the fractal renderer.
//
// On the master: SetupJob stores the job and opens the image; each RunJob
// either renders its part of the lines locally or, with bDistribute set,
// partitions the image into bands and sends one work order to the nodes;
// OnNodeData paints the stripes that workers send back and, once every band
// with lines is in, hands the host one timing record per band.
// On a worker: SetupNode takes the node's id; one RunNode per band computes
// the band stripe by stripe and streams each stripe to the master.
//
// Thread-safety: as CPlugin. Executions keep their buffers private; the
// local parts of a run share one engine, which none of them changes (below);
// OnNodeData runs entirely under m_csResults, and the distributed path
// rebuilds the band table under the same lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "fractal/escape_kernels.h"
#include "framework/view_params.h"
#include "framework/plugin.h"
#include "framework/string_mixins.h"

class CSprindaval;

class CDefaultPlugin : public CPlugin, public CStringSplit {
 public:
  CDefaultPlugin();
  ~CDefaultPlugin() override;

  BOOL InitPluginInfo() override;
  void OnNodeData(const CByteArray& data) override;
  BOOL SetupJob(const CNodeDataArray* nodes, BOOL bNoReport) override;
  BOOL OnJobComplete() override;
  int RunJob(_PLUGIN_PARAMS* params) override;
  BOOL SetupNode(const _NODE_SETUP* setup) override;
  BOOL OnNodeComplete() override;
  int RunNode(_PLUGIN_PARAMS* params) override;

 private:
  void RenderLocalPart(const _PLUGIN_PARAMS& params, const _VIEW_PARAMS& view);
  // The engine for `view` that the local parts share, or, when another
  // view's engine is shared (or none can be shared), one built into `own`.
  const CSprindaval& LocalEngine(const _VIEW_PARAMS& view, std::unique_ptr<CSprindaval>& own);
  void DispatchBands(const _VIEW_PARAMS& view);
  // Empties m_finalCounted when the band table is empty (after InitJob).
  void ForgetCountedFinalsIfNoBands();

  // Lines computed together and then handed over one by one: one kernel
  // call's (fractal/escape_kernels.h).
  static DWORD LinesPerKernelCall(int width) { return static_cast<DWORD>(fractal::LinesPerKernelCall(width)); }

  // Per band of the current distributed run: whether its final stripe was
  // counted, so that a repeated final stripe is not counted twice. Replaced
  // together with m_arrNodeInit when bands are dispatched, and emptied with
  // it when a job is set up (SetupJob, after InitJob), so both always hold
  // the same bands.
  std::vector<bool> m_finalCounted SPR_GUARDED_BY(m_csResults);

  // The engine (view, palette and colour table: about 30 us of set-up and,
  // at the largest limits, gigabytes) that every local part of a run
  // computes with: the first part to build one after SetupJob publishes it
  // here with a compare-and-swap, and the parts after it read it without a
  // lock (CalcLines changes nothing in it). Owned by the object; freed by
  // SetupJob and the destructor, which run while no execution does.
  std::atomic<const CSprindaval*> m_sharedEngine{nullptr};
};
