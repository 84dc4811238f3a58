// The distributed path of RunJob: partition the image into bands of
// interleaved stripes and send one work order to all worker nodes.
//
// Band L (counted over the node list's entries 1..W in order, each entry
// taking dwParallel bands) owns stripe blocks L, L + N, L + 2N, ... of
// m_nStripeLines lines each, N being the total number of bands.
#include <cstring>

#include "framework/messages.h"
#include "plugin/host.h"
#include "renderer/default_plugin.h"

void CDefaultPlugin::DispatchBands(const _VIEW_PARAMS& view) {
  // An empty node list fails the index check at entry 1 (W wraps), before
  // anything is changed.
  const DWORD workers = static_cast<DWORD>(m_job.nodes.GetSize()) - 1;
  DWORD bands = 0;
  for (DWORD j = 1; j <= workers && j != 0; ++j) bands += m_job.nodes.GetAt(static_cast<int>(j)).dwParallel;

  const DWORD stripeLines = static_cast<DWORD>(m_nStripeLines);
  const DWORD stride = bands * stripeLines;
  CByteArray workOrder;
  {
    // Results of an earlier run may still arrive: the table is never read
    // while it changes.
    CSingleLock lock(m_csResults);
    m_arrNodeInit.RemoveAll();
    m_nBandsTotal.Set(bands);
    m_nBandsDone.Set(0);
    m_finalCounted.assign(bands, false);

    DWORD band = 0;
    for (DWORD j = 1; j <= workers && j != 0; ++j) {
      const _NODE_DATA& node = m_job.nodes.GetAt(static_cast<int>(j));
      _NODEINIT init{};
      _WORK_ORDER record{};
      record.view = view;
      record.dwWorkers = workers;
      record.dwRecords = bands;
      init.dwLineStride = stride;
      init.dwStripeLines = stripeLines;
      init.wNodeId = node.wNodeId;
      init.dwNodeTag = node.dwNodeTag;
      init.dwReserved = 0;
      for (DWORD k = 0; k < node.dwParallel; ++k) {
        init.dwBand = band;
        init.wIndex = static_cast<WORD>(k);
        init.dwFirstLine = band * stripeLines;
        record.nodeInit = init;
        m_arrNodeInit.Add(init);
        AppendWorkOrderRecord(workOrder, record);
        // A band whose first line is at or beyond the image's height gets no line
        // and its worker sends nothing: it is finished from the start, so the
        // run reports once every band with lines is in.
        if (static_cast<LONGLONG>(init.dwFirstLine) >= static_cast<LONGLONG>(view.nHeight)) {
          m_finalCounted[band] = true;
          m_nBandsDone.Increment();
        }
        ++band;
      }
    }
  }
  m_pHost->SendToNodes(m_info.wPluginId, workOrder);
}
