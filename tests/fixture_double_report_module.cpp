// A module whose plugin completes a run twice: every RunJob hands the host
// two timing reports. The host must fail such a run rather than take either.
#include "framework/plugin.h"
#include "framework/host.h"

namespace {

class CDoubleReportPlugin final : public CPlugin {
 public:
  int RunJob(_PLUGIN_PARAMS*) override {
    m_pHost->ReportCalcTimes(m_arrReports);
    m_pHost->ReportCalcTimes(m_arrReports);
    return 0;
  }
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) CPlugin* CreatePlugin() { return new CDoubleReportPlugin(); }
__attribute__((visibility("default"))) void ReleasePlugin(CPlugin* plugin) { delete plugin; }
}
