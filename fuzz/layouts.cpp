#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.h"
#include "platform/wide_string.h"
#include "renderer/default_plugin.h"

namespace fuzz {

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
  std::abort();
}

const std::vector<MasterLayout>& MasterLayouts() {
  static const std::vector<MasterLayout> layouts = {
      {8, 120, 50, {1}},        // one band, its last stripe reaching past the image
      {8, 120, 50, {4}},        // band 3 has no line
      {8, 120, 50, {5, 5, 6}},  // sixteen bands, thirteen without lines
      {3, 7, 2, {2, 1}},        // the two-and-one node list at two-line stripes
  };
  return layouts;
}

void DispatchLayout(CDefaultPlugin& master, CPluginHost& host, const MasterLayout& layout) {
  master.m_pHost = &host;
  master.InitPluginInfo();
  master.m_nWidth = layout.width;
  master.m_nHeight = layout.height;
  master.m_nStripeLines = layout.stripeLines;

  CNodeDataArray nodes;
  _NODE_DATA entry{};
  entry.wNodeId = 1;
  entry.dwNodeTag = 0x1111;
  entry.dwParallel = 8;  // the master's own entry: never given a band
  nodes.Add(entry);
  for (std::size_t w = 0; w < layout.bandsPerNode.size(); ++w) {
    entry.wNodeId = static_cast<WORD>(kFirstWorkerId + w);
    entry.dwNodeTag = static_cast<DWORD>(kFirstWorkerTag + w);
    entry.dwParallel = layout.bandsPerNode[w];
    nodes.Add(entry);
  }
  FUZZ_CHECK(master.SetupJob(&nodes, TRUE) == TRUE);

  CPlugin::_PLUGIN_PARAMS params;
  params.bDistribute = 1;
  params.baData = platform::ToUtf16LeBytes(u"8");
  master.RunJob(&params);
}

}  // namespace fuzz
