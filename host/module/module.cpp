/*
 * Finds the plugin module, loads it and wraps the objects it creates. LoadFoundModule runs the
 * chain: CurrentModuleSearch collects the places, FindModule picks a path, and CModule::Load opens
 * it and looks up both entry points. CPluginInstance::Create then makes an object through the
 * loaded module. It keeps a reference to that CModule, so the module must outlive the instance.
 * Failures come back as null or nullopt with *error filled by the step that failed.
 */
#include "host/module/module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "host/base/file_paths.h"
#include "platform/exceptions.h"

namespace host {
namespace {

// dlerror also clears the stored message, so a second call for the same failure would find
// nothing.
std::string DlError() {
  const char* message = dlerror();
  return message != nullptr ? message : "unknown error";
}

// stat follows symbolic links, so a link to a regular file counts, while a folder of the module's
// name does not.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string AsPath(const std::string& named) {
  if (named.empty() || named.find('/') != std::string::npos) return named;
  return "./" + named;
}

std::unique_ptr<CModule> CModule::Load(const std::string& path, std::string* error) {
  // Clears any message left by an earlier loader call.
  dlerror();
  // RTLD_NOW makes unresolved functions fail here, where they can be reported, rather than in the
  // middle of a render.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The loader's message starts with the path already.
    std::string why = DlError();
    // Cuts off the leading path, which would otherwise appear twice in the message.
    if (why.rfind(path + ": ", 0) == 0) why.erase(0, path.size() + 2);
    *error = "cannot load the module " + path + ": " + why;
    return nullptr;
  }
  const char* missing = nullptr;
  std::string message;
  dlerror();
  void* create = dlsym(handle, "CreatePlugin");
  if (create == nullptr) {
    missing = "CreatePlugin";
    message = DlError();
  }
  void* release = nullptr;
  // The second lookup is skipped once the first has failed, so the name and the message describe
  // the same symbol.
  if (missing == nullptr) {
    release = dlsym(handle, "ReleasePlugin");
    if (release == nullptr) {
      missing = "ReleasePlugin";
      message = DlError();
    }
  }
  if (missing != nullptr) {
    // The message was copied before this call, since dlclose may replace the loader's error text.
    dlclose(handle);
    *error = "the module " + path + " has no entry point " + missing + ": " + message;
    return nullptr;
  }
  return std::unique_ptr<CModule>(
      new CModule(path, handle, reinterpret_cast<CreateFn>(create), reinterpret_cast<ReleaseFn>(release)));
}

CModule::~CModule() { dlclose(m_handle); }

std::optional<std::string> FindModule(const ModuleSearch& search, std::string* error) {
  if (search.option) return AsPath(*search.option);
  if (search.environment) return AsPath(*search.environment);
  std::vector<std::string> tried;
  if (!search.executable.empty()) {
    // For /opt/s/bin/sprindaval the candidates are the module file in /opt/s/bin and then in
    // /opt/s/lib/sprindaval.
    const std::string bin = DirectoryOf(search.executable);
    tried.push_back(bin + "/" + kModuleFileName);
    tried.push_back(DirectoryOf(bin) + "/lib/sprindaval/" + kModuleFileName);
  }
  for (const std::string& candidate : tried)
    if (IsRegularFile(candidate)) return candidate;
  std::string places;
  for (const std::string& candidate : tried) places += (places.empty() ? "" : ", ") + candidate;
  *error = std::string("cannot find the module ") + kModuleFileName + (places.empty() ? "" : " (looked at " + places + ")") +
           "; name it with --module or " + kModuleEnvironment;
  return std::nullopt;
}

ModuleSearch CurrentModuleSearch(std::optional<std::string> option) {
  ModuleSearch search;
  search.option = std::move(option);
  // A variable that is set but empty counts as unset, so the search goes on to the program's own
  // folders.
  if (const char* env = std::getenv(kModuleEnvironment); env != nullptr && *env != '\0') search.environment = env;
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n > 0) {
    // readlink writes no terminator, so the returned count sets the length. On failure the
    // executable stays empty and FindModule has no places to try.
    exe.resize(static_cast<std::size_t>(n));
    search.executable = exe;
  }
  return search;
}

std::unique_ptr<CPluginInstance> CPluginInstance::Create(const CModule& module, CPluginHost* services, std::string* error) {
  CPlugin* plugin = nullptr;
  if (!GuardPluginCall("CreatePlugin", error, [&] { plugin = module.Create(); })) return nullptr;
  if (plugin == nullptr) {
    *error = "the module " + module.Path() + " could not create a plugin object (CreatePlugin returned null)";
    return nullptr;
  }
  // Set before the instance is handed out, so no caller can reach the plugin without its host
  // services.
  plugin->m_pHost = services;
  return std::unique_ptr<CPluginInstance>(new CPluginInstance(module, plugin));
}

// The release function lives in the module's code, so the module must still be loaded here.
CPluginInstance::~CPluginInstance() { m_module.Release(m_plugin); }

std::string DescribeCurrentException() {
  try {
    // Rethrows the exception being handled to learn its type; outside a catch block this would end
    // the program.
    throw;
  } catch (const CException& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

std::unique_ptr<CModule> LoadFoundModule(const std::optional<std::string>& option, std::string* error) {
  const std::optional<std::string> path = FindModule(CurrentModuleSearch(option), error);
  if (!path) return nullptr;
  return CModule::Load(*path, error);
}

}  // namespace host
