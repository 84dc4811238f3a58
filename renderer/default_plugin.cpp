#include "renderer/default_plugin.h"

#include "fractal/fractal.h"
#include "framework/host.h"
#include "renderer/presets.h"

namespace {

constexpr char16_t kDescription[] = u"Sprindaval rendering plugin.";
constexpr char16_t kJobName[] = u"Sprindaval";

}  // namespace

CDefaultPlugin::CDefaultPlugin() {
  m_nWidth = 1250;
  m_nHeight = 750;
  m_nStripeLines = 50;
}

CDefaultPlugin::~CDefaultPlugin() { delete m_sharedEngine.load(std::memory_order_acquire); }

BOOL CDefaultPlugin::InitPluginInfo() {
  m_info.wPluginId = 1000;
  m_info.wValue1 = 1;
  m_info.wValue2 = 1;
  m_info.dwValue1 = 1;
  m_info.dwValue2 = 5000;
  static_assert(sizeof kDescription / sizeof kDescription[0] <= sizeof m_info.szDescription / sizeof(WCHAR));
  // The terminator is copied with the text; the units after it stay as they are.
  for (std::size_t i = 0; i < sizeof kDescription / sizeof kDescription[0]; ++i) m_info.szDescription[i] = kDescription[i];
  return TRUE;
}

BOOL CDefaultPlugin::SetupJob(const CNodeDataArray* nodes, BOOL bNoReport) {
  if (nodes == nullptr) ThrowInvalidArgException("null node list");
  // A new job: its parts share an engine of their own view.
  delete m_sharedEngine.exchange(nullptr, std::memory_order_acq_rel);
  _JOB_DATA job;
  job.strName = CStringW(kJobName);
  job.bNoReport = bNoReport;
  job.dwExtra = 0;
  job.nodes.SetSize(nodes->GetSize());
  for (int i = 0; i < nodes->GetSize(); ++i) job.nodes[i] = nodes->GetAt(i);
  // InitJob empties the band table before it opens the image, so the record
  // of counted final stripes goes with it, also when the image is refused
  // or the set-up fails half-way.
  BOOL opened = FALSE;
  try {
    opened = InitJob(job);
  } catch (...) {
    ForgetCountedFinalsIfNoBands();
    throw;
  }
  ForgetCountedFinalsIfNoBands();
  if (!opened) return FALSE;
  m_pHost->NotifyJobReady();
  return TRUE;
}

void CDefaultPlugin::ForgetCountedFinalsIfNoBands() {
  CSingleLock lock(m_csResults);
  if (m_arrNodeInit.GetSize() == 0) m_finalCounted.clear();
}

BOOL CDefaultPlugin::OnJobComplete() {
  if (m_bNoReport == 0) {
    m_pHost->EndImage();
    m_pHost->ReportCalcTimes(m_arrReports);
  }
  return TRUE;
}

int CDefaultPlugin::RunJob(_PLUGIN_PARAMS* params) {
  if (params == nullptr) ThrowInvalidArgException("null execution parameters");
  const _VIEW_PARAMS view = renderer::SelectView(params->baData, m_nWidth, m_nHeight);
  if (params->bDistribute == 0) {
    RenderLocalPart(*params, view);
  } else {
    DispatchBands(view);
  }
  if (m_bNoReport == 0) CheckCompletion();
  return 0;
}

BOOL CDefaultPlugin::SetupNode(const _NODE_SETUP* setup) {
  if (setup == nullptr) ThrowInvalidArgException("null node set-up record");
  m_pHost->NotifyNodeSetup(setup->dwValue);
  return CPlugin::SetupNode(setup);
}

BOOL CDefaultPlugin::OnNodeComplete() {
  if (m_bRunning.load() != 0) m_pHost->ReportElapsed(m_dSeconds.load());
  return TRUE;
}
