// The module's entry points and its application object. The module exports
// exactly CreatePlugin and ReleasePlugin (see exports.map); everything else
// is hidden.
#include <new>

#include "platform/module_app.h"
#include "framework/version_block.h"
#include "renderer/default_plugin.h"

namespace {

class CPluginApp final : public CModuleApp {
 public:
  BOOL InitInstance() override {
    CModuleApp::InitInstance();
    return TRUE;
  }
};

CPluginApp theApp;

// Defined after theApp, so it runs once the application object exists.
const BOOL g_moduleReady = platform::RunModuleInit();

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CPlugin* CreatePlugin() {
  if (!g_moduleReady) return nullptr;
  // A failed allocation yields null; an exception from a constructor releases
  // the storage and passes on to the host.
  return new (std::nothrow) CDefaultPlugin();
}

__attribute__((visibility("default"))) void ReleasePlugin(CPlugin* plugin) { delete plugin; }

}  // extern "C"
