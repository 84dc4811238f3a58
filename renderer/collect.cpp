// OnNodeData: the master paints each band result it receives and, once the
// final stripe of every band with lines is in, reports the run.
#include <cstring>

#include "framework/messages.h"
#include "framework/host.h"
#include "renderer/default_plugin.h"

void CDefaultPlugin::OnNodeData(const CByteArray& data) {
  CSingleLock lock(m_csResults);

  // A message that does not hold its header and the colours it announces is
  // dropped whole: nothing painted, nothing counted.
  _BAND_RESULT header{};
  if (!ReadBandResultHeader(data, &header) || !HoldsBandResultColours(static_cast<std::size_t>(data.GetSize()), header))
    return;

  const int width = m_nWidth;
  const int bandCount = m_arrNodeInit.GetSize();
  int bandIndex = -1;
  for (int i = 0; i < bandCount; ++i) {
    const _NODEINIT& b = m_arrNodeInit.GetAt(i);
    if (b.dwBand == header.dwBand && b.wNodeId == header.wNodeId && b.wIndex == header.wIndex) {
      bandIndex = i;
      break;
    }
  }
  if (bandIndex < 0) return;
  _NODEINIT& band = m_arrNodeInit.ElementAt(bandIndex);

  // The stripe's line count comes from the band, the width from this image;
  // a message with fewer colours than that is not painted from.
  const unsigned long long needed = static_cast<unsigned long long>(band.dwStripeLines) * static_cast<unsigned long long>(width > 0 ? width : 0);
  if (header.dwPixels < needed) return;

  CDWordArray colours;
  colours.SetSize(static_cast<int>(header.dwPixels));
  if (header.dwPixels > 0) std::memcpy(colours.GetData(), data.GetData() + sizeof header, 4 * static_cast<std::size_t>(header.dwPixels));

  // Whole stripes travel even past the image's last line; only lines inside
  // the image are painted.
  const unsigned long long firstLine =
      static_cast<unsigned long long>(band.dwLineStride) * header.dwChunk + band.dwFirstLine;
  for (DWORD m = 0; m < band.dwStripeLines; ++m) {
    const unsigned long long y = firstLine + m;
    if (y >= static_cast<unsigned long long>(m_nHeight > 0 ? m_nHeight : 0)) break;
    m_pHost->PutLine(static_cast<int>(y), width, colours.GetData() + static_cast<std::size_t>(m) * static_cast<std::size_t>(width));
  }

  if (!IsFinalStripe(header)) return;
  band.dSeconds = header.dSeconds;
  // A repeated final stripe is painted again but counted once.
  if (static_cast<std::size_t>(bandIndex) < m_finalCounted.size()) {
    if (m_finalCounted[static_cast<std::size_t>(bandIndex)]) return;
    m_finalCounted[static_cast<std::size_t>(bandIndex)] = true;
  }
  m_nBandsDone.Increment();

  const DWORD total = m_nBandsTotal.Get();
  const DWORD done = m_nBandsDone.Get();
  if (total != done) return;

  CCalcReportArray reports;
  reports.SetSize(bandCount);
  for (int i = 0; i < bandCount; ++i) {
    const _NODEINIT& b = m_arrNodeInit.GetAt(i);
    _CALCREPORT& r = reports.ElementAt(i);
    r.wNodeId = b.wNodeId;
    r.wIndex = b.wIndex;
    r.dwNodeTag = b.dwNodeTag;
    r.dSeconds = b.dSeconds;
  }
  m_pHost->EndImage();
  m_pHost->ReportCalcTimes(reports);
}
