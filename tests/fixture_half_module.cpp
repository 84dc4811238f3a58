// A module with the factory but without ReleasePlugin, and (built with
// FIXTURE_NO_ENTRY) one with neither: the host must refuse both, naming the
// missing entry point.
#include "framework/plugin.h"

extern "C" {
#ifndef FIXTURE_NO_ENTRY
__attribute__((visibility("default"))) CPlugin* CreatePlugin() { return nullptr; }
#endif
__attribute__((visibility("default"))) int FixtureSomethingElse() { return 1; }
}
