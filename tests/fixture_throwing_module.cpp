// A module whose plugin raises the framework's invalid-argument exception
// from RunJob and RunNode: the host must catch it across the module boundary
// and report its message.
#include "framework/plugin.h"
#include "platform/exceptions.h"

namespace {

class CThrowingPlugin final : public CPlugin {
 public:
  int RunJob(_PLUGIN_PARAMS*) override { ThrowInvalidArgException("fixture failure in RunJob"); }
  int RunNode(_PLUGIN_PARAMS*) override { ThrowInvalidArgException("fixture failure in RunNode"); }
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) CPlugin* CreatePlugin() { return new CThrowingPlugin(); }
__attribute__((visibility("default"))) void ReleasePlugin(CPlugin* plugin) { delete plugin; }
}
