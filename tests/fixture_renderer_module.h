// What the fixture modules built on the real renderer share: host services
// that pass every call on to the host's own, put in front of them by the
// plugin (a fixture overrides the calls it changes), and the module's
// application object and entry points.
#pragma once

#include <memory>
#include <utility>

#include "framework/host.h"
#include "platform/module_app.h"

namespace fixture {

// Every call passed on to `inner`, which must outlive the object.
class CPassThroughHost : public CPluginHost {
 public:
  explicit CPassThroughHost(CPluginHost* inner) : m_inner(inner) {}

  void SendToNodes(WORD id, const CByteArray& data) override { m_inner->SendToNodes(id, data); }
  void ReportCalcTimes(const CCalcReportArray& reports) override { m_inner->ReportCalcTimes(reports); }
  void ReportElapsed(double seconds) override { m_inner->ReportElapsed(seconds); }
  void SendToMaster(const CByteArray& data) override { m_inner->SendToMaster(data); }
  BOOL BeginImage(const CStringW& name, int width, int height, DWORD extra) override {
    return m_inner->BeginImage(name, width, height, extra);
  }
  BOOL PutLine(int line, int width, const DWORD* colours) override { return m_inner->PutLine(line, width, colours); }
  void ReportProgress(int index, int percent) override { m_inner->ReportProgress(index, percent); }
  void NotifyNodeSetup(DWORD value) override { m_inner->NotifyNodeSetup(value); }
  void NotifyJobSetup() override { m_inner->NotifyJobSetup(); }
  void NotifyJobReady() override { m_inner->NotifyJobReady(); }
  void EndImage() override { m_inner->EndImage(); }

 protected:
  CPluginHost* Inner() const { return m_inner; }

 private:
  CPluginHost* m_inner;
};

// Puts services of type H (made from the host's services and `args`) in
// front of the host's in `slot`, the plugin's m_pHost. The host sets its
// services before each set-up call; services already in front are kept.
// No execution of an earlier run may still be using the ones replaced.
template <typename H, typename... Args>
void PutInFront(CPluginHost*& slot, std::unique_ptr<H>& inFront, Args&&... args) {
  if (slot == inFront.get()) return;
  inFront = std::make_unique<H>(slot, std::forward<Args>(args)...);
  slot = inFront.get();
}

}  // namespace fixture

// The module's application object and its two entry points, making plugin
// objects of class PLUGIN once the module's initialisation succeeded. Once,
// at namespace scope, in the fixture's source.
#define SPRINDAVAL_FIXTURE_MODULE(PLUGIN)                                                                       \
  namespace {                                                                                                   \
  class CFixtureApp final : public CModuleApp {};                                                              \
  CFixtureApp theApp;                                                                                           \
  const BOOL g_moduleReady = platform::RunModuleInit();                                                         \
  }                                                                                                             \
  extern "C" {                                                                                                  \
  __attribute__((visibility("default"))) CPlugin* CreatePlugin() { return g_moduleReady ? new PLUGIN() : nullptr; } \
  __attribute__((visibility("default"))) void ReleasePlugin(CPlugin* plugin) { delete plugin; }                \
  }
