// The loaded plugin module and the search for it.
//
// CModule::Load opens the file with dlopen(RTLD_NOW | RTLD_LOCAL) and
// resolves the two entry points; the handle is closed again on every
// failure, and the error names the file, the symbol (when one is missing)
// and the system's message. A loaded module stays mapped until the CModule
// is destroyed: every plugin object it created must be released first.
//
// CPluginInstance owns one plugin object made by the module's factory: it
// stores the host services in m_pHost before anything else and releases the
// object through the module's ReleasePlugin.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/plugin.h"
#include "framework/host.h"

namespace host {

inline constexpr const char* kModuleFileName = "Sprindaval.so";
inline constexpr const char* kModuleEnvironment = "SPRINDAVAL_MODULE";

class CModule {
 public:
  using CreateFn = CPlugin* (*)();
  using ReleaseFn = void (*)(CPlugin*);

  // Null with *error set when the module cannot be used.
  static std::unique_ptr<CModule> Load(const std::string& path, std::string* error);
  ~CModule();
  CModule(const CModule&) = delete;
  CModule& operator=(const CModule&) = delete;

  const std::string& Path() const { return m_path; }
  CPlugin* Create() const { return m_create(); }
  void Release(CPlugin* plugin) const { m_release(plugin); }

 private:
  CModule(std::string path, void* handle, CreateFn create, ReleaseFn release)
      : m_path(std::move(path)), m_handle(handle), m_create(create), m_release(release) {}

  std::string m_path;
  void* m_handle;
  CreateFn m_create;
  ReleaseFn m_release;
};

// Where the module is looked for, in order: --module, SPRINDAVAL_MODULE, next
// to the executable, then the installed location (lib/sprindaval/ beside the
// executable's bin/). An explicit choice (option or environment) is used as
// it stands, found or not, so that a typo is reported rather than silently
// replaced by another module. A name without a slash is a file in the
// current folder, as for any other path (dlopen alone would search the
// library path for it).
struct ModuleSearch {
  std::optional<std::string> option;       // --module PATH
  std::optional<std::string> environment;  // SPRINDAVAL_MODULE, when set and not empty
  std::string executable;                  // resolved /proc/self/exe, may be empty
};

// "Sprindaval.so" -> "./Sprindaval.so"; a path with a slash as it is.
std::string AsPath(const std::string& named);

// The path to load, or nothing with *error naming the places tried.
std::optional<std::string> FindModule(const ModuleSearch& search, std::string* error);

// The search as the running program sees it (environment, /proc/self/exe).
ModuleSearch CurrentModuleSearch(std::optional<std::string> option);

// The module that the running program's search finds, loaded; null with
// *error set when none is found or it cannot be used.
std::unique_ptr<CModule> LoadFoundModule(const std::optional<std::string>& option, std::string* error);

// One plugin object. Create fails (null, *error set) when the factory
// returns null or raises an exception.
class CPluginInstance {
 public:
  static std::unique_ptr<CPluginInstance> Create(const CModule& module, CPluginHost* services, std::string* error);
  ~CPluginInstance();
  CPluginInstance(const CPluginInstance&) = delete;
  CPluginInstance& operator=(const CPluginInstance&) = delete;

  CPlugin* operator->() const { return m_plugin; }
  CPlugin& operator*() const { return *m_plugin; }
  CPlugin* Get() const { return m_plugin; }

 private:
  CPluginInstance(const CModule& module, CPlugin* plugin) : m_module(module), m_plugin(plugin) {}
  const CModule& m_module;
  CPlugin* m_plugin;
};

// Runs one plugin call, turning what it throws into a message:
// "<operation>: <what>". Returns true when the call returned normally.
template <typename F>
bool GuardPluginCall(const char* operation, std::string* error, F&& call);

// The message for the exception being handled (for use inside catch blocks).
std::string DescribeCurrentException();

template <typename F>
bool GuardPluginCall(const char* operation, std::string* error, F&& call) {
  try {
    call();
    return true;
  } catch (...) {
    *error = std::string("the plugin raised an exception in ") + operation + ": " + DescribeCurrentException();
    return false;
  }
}

}  // namespace host
