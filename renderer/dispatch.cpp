// The distributed path of RunJob: partition the image into bands of
// interleaved stripes and send one work order to all worker nodes.
//
// Band L (counted over the node list's entries 1..W in order, each entry
// taking dwParallel bands) owns stripe blocks L, L + N, L + 2N, ... of
// m_nStripeLines lines each, N being the total number of bands.
//
// The band table, the work order and the bookkeeping of final stripes are
// all sized from the bands the node list really asks for, counted in 64 bits:
// a 32-bit total can wrap (0xFFFFFFFF bands on one node and 2 on another make
// 1) while the loop still creates every band. A list whose work order cannot
// be held in one byte buffer (more than INT_MAX bytes, 24,403,223 bands) is
// refused with CMemoryException, as is any storage the system cannot give.
// Everything is built aside first and swapped in whole, so a refused list
// leaves the previous run's table and counters as they were and sends
// nothing.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "framework/messages.h"
#include "framework/host.h"
#include "renderer/default_plugin.h"

namespace {

constexpr unsigned long long kMaxBands = static_cast<unsigned long long>(INT_MAX) / sizeof(_WORK_ORDER);

}  // namespace

void CDefaultPlugin::DispatchBands(const _VIEW_PARAMS& view) {
  // An empty node list fails the index check at entry 1 (W wraps), before
  // anything is changed.
  const DWORD workers = static_cast<DWORD>(m_job.nodes.GetSize()) - 1;
  unsigned long long created = 0;
  for (DWORD j = 1; j <= workers && j != 0; ++j) created += m_job.nodes.GetAt(static_cast<int>(j)).dwParallel;
  if (created > kMaxBands) {
    char text[CMemoryException::kTextCapacity];
    std::snprintf(text, sizeof text, "a work order of %llu bands (at most %llu fit in one message)", created, kMaxBands);
    ThrowMemoryException(text);
  }
  // No wrap from here on: created < 2^32.
  const DWORD bands = static_cast<DWORD>(created);
  const int bandCount = static_cast<int>(bands);

  const DWORD stripeLines = static_cast<DWORD>(m_nStripeLines);
  const DWORD stride = bands * stripeLines;
  CNodeInitArray table;
  table.SetSize(bandCount);
  CByteArray workOrder;
  workOrder.SetSize(bandCount * kWorkOrderRecordSize);
  std::vector<bool> counted = platform::WithStorage("band bookkeeping", [&] { return std::vector<bool>(bands, false); });
  DWORD finishedFromStart = 0;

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
      table.ElementAt(static_cast<int>(band)) = init;
      WriteWorkOrderRecord(workOrder, band, record);
      // A band whose first line is at or beyond the image's height gets no line
      // and its worker sends nothing: it is finished from the start, so the
      // run reports once every band with lines is in.
      if (static_cast<LONGLONG>(init.dwFirstLine) >= static_cast<LONGLONG>(view.nHeight)) {
        counted[band] = true;
        ++finishedFromStart;
      }
      ++band;
    }
  }

  {
    // Results of an earlier run may still arrive: the table is never read
    // while it changes.
    CSingleLock lock(m_csResults);
    m_arrNodeInit = std::move(table);
    m_finalCounted = std::move(counted);
    m_nBandsTotal.Set(bands);
    m_nBandsDone.Set(finishedFromStart);
  }
  m_pHost->SendToNodes(m_info.wPluginId, workOrder);
}
