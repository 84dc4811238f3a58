/*
 * Registers the module's application object and runs its initialisation once, keeping the result.
 */
#include "platform/module_app.h"

#include <mutex>

namespace {

CModuleApp* g_app = nullptr;
std::once_flag g_initOnce;
BOOL g_initResult = FALSE;

}  // namespace

CModuleApp::CModuleApp() { g_app = this; }

CModuleApp::~CModuleApp() {
  // A later object may have replaced this one; its registration stays.
  if (g_app == this) g_app = nullptr;
}

BOOL CModuleApp::InitInstance() { return TRUE; }

namespace platform {

BOOL RunModuleInit() {
  std::call_once(g_initOnce, [] { g_initResult = (g_app != nullptr && g_app->InitInstance()) ? TRUE : FALSE; });
  return g_initResult;
}

}  // namespace platform
