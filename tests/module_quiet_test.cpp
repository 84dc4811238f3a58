// The module reads no environment and writes nothing to standard error: not
// at load, and not when it renders (the kernel is chosen from the CPU alone
// on first use). Its own program, so that this is the module's first load in
// the process and nothing else has written to the redirected stream.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/plugin.h"
#include "tests/fake_host.h"

#ifndef SPRINDAVAL_MODULE_PATH
#error "SPRINDAVAL_MODULE_PATH must name the built module"
#endif

namespace {

using CreateFn = CPlugin* (*)();
using ReleaseFn = void (*)(CPlugin*);

// Standard error goes to a temporary file between construction and Take().
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/sprindaval-stderr.XXXXXX";
    m_file = mkstemp(name);
    unlink(name);
    std::fflush(stderr);
    m_saved = dup(2);
    dup2(m_file, 2);
  }
  ~StderrCapture() { Restore(); }
  std::string Take() {
    Restore();
    std::string text;
    char buffer[512];
    lseek(m_file, 0, SEEK_SET);
    for (ssize_t n; (n = read(m_file, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }

 private:
  void Restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    dup2(m_saved, 2);
    close(m_saved);
    m_saved = -1;
  }
  int m_file = -1;
  int m_saved = -1;
};

TEST(ModuleQuietTest, NothingOnStandardErrorWithAKernelNameInTheEnvironment) {
  ASSERT_EQ(setenv("SPRINDAVAL_KERNEL", "bogus", 1), 0);
  testing_support::RecordingHost host;
  StderrCapture capture;
  void* handle = dlopen(SPRINDAVAL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  const std::string afterLoad = capture.Take();
  ASSERT_NE(handle, nullptr) << dlerror();
  EXPECT_EQ(afterLoad, "") << "the module wrote at load";

  // A whole local render: the first line chooses the kernel.
  StderrCapture renderCapture;
  auto create = reinterpret_cast<CreateFn>(dlsym(handle, "CreatePlugin"));
  auto release = reinterpret_cast<ReleaseFn>(dlsym(handle, "ReleasePlugin"));
  ASSERT_NE(create, nullptr);
  ASSERT_NE(release, nullptr);
  CPlugin* plugin = create();
  plugin->m_pHost = &host;
  ASSERT_EQ(plugin->InitPluginInfo(), TRUE);
  CNodeDataArray nodes;
  nodes.SetSize(1);
  ASSERT_EQ(plugin->SetupJob(&nodes, FALSE), TRUE);
  plugin->m_nRunsDone.Set(0);
  plugin->m_nRunsExpected.Set(1);
  plugin->m_bRunning.store(1);
  CPlugin::_PLUGIN_PARAMS params;
  params.dwCount = 1;
  EXPECT_EQ(plugin->RunJob(&params), 0);
  plugin->OnJobComplete();
  release(plugin);
  dlclose(handle);
  const std::string afterRender = renderCapture.Take();
  EXPECT_GT(host.putLineCount, 0) << "the render painted no line";
  EXPECT_EQ(afterRender, "") << "the module wrote while rendering";
}

}  // namespace
