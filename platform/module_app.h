// The per-module application object. A module defines exactly one object of
// a class derived from CModuleApp; its constructor registers it and the
// module's load hook (RunModuleInit, called once while the module is being
// loaded) runs InitInstance. A module whose InitInstance fails stays loaded
// but reports itself unusable through RunModuleInit's result, which its
// entry points check: a loaded shared object cannot refuse its own load on
// this platform.
#pragma once

#include "platform/types.h"

class CModuleApp {
 public:
  CModuleApp();
  virtual ~CModuleApp();
  CModuleApp(const CModuleApp&) = delete;
  CModuleApp& operator=(const CModuleApp&) = delete;

  // The framework's default initialisation: nothing to set up; succeeds.
  virtual BOOL InitInstance();
};

namespace platform {

// Runs the registered application's InitInstance once; later calls return the
// first result. FALSE when no application object exists.
BOOL RunModuleInit();

}  // namespace platform
