// Loads the built module the way a host does and checks its boundary: the
// two entry points, nothing else exported, the version block readable
// without loading.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "framework/plugin.h"
#include "host/module/elf_file.h"
#include "host/module/module.h"
#include "framework/version_block.h"
#include "tests/fake_host.h"
#include "tests/run_program.h"

#if !defined(SPRINDAVAL_MODULE_PATH) || !defined(SPRINDAVAL_READELF)
#error "SPRINDAVAL_MODULE_PATH and SPRINDAVAL_READELF must name the built module and readelf"
#endif

namespace {

using CreateFn = CPlugin* (*)();
using ReleaseFn = void (*)(CPlugin*);

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_handle = dlopen(SPRINDAVAL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << dlerror();
    create = reinterpret_cast<CreateFn>(dlsym(m_handle, "CreatePlugin"));
    release = reinterpret_cast<ReleaseFn>(dlsym(m_handle, "ReleasePlugin"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(release, nullptr);
  }
  void TearDown() override {
    if (m_handle != nullptr) dlclose(m_handle);
  }

  CreateFn create = nullptr;
  ReleaseFn release = nullptr;

 private:
  void* m_handle = nullptr;
};

TEST_F(ModuleTest, ReleaseRightAfterCreateAndNullIgnored) {
  CPlugin* plugin = create();
  ASSERT_NE(plugin, nullptr);
  release(plugin);
  release(nullptr);
}

TEST_F(ModuleTest, TwoObjectsHaveSeparateState) {
  CPlugin* a = create();
  CPlugin* b = create();
  ASSERT_NE(a, b);
  testing_support::RecordingHost hostA, hostB;
  a->m_pHost = &hostA;
  b->m_pHost = &hostB;
  const _NODE_SETUP setup{7, 8, 0};
  a->SetupNode(&setup);
  a->m_nRunsExpected.Set(1);
  CPlugin::_PLUGIN_PARAMS params;  // an empty work order: no band
  a->RunNode(&params);
  EXPECT_EQ(a->m_dwNodeId, 7u);
  EXPECT_EQ(b->m_dwNodeId, 0u);
  EXPECT_EQ(a->m_nRunsDone.Get(), 1u);
  EXPECT_EQ(b->m_nRunsDone.Get(), 0u);
  release(a);
  release(b);
}

TEST_F(ModuleTest, HostDrivesEveryOperation) {
  CPlugin* plugin = create();
  testing_support::RecordingHost host;
  plugin->m_pHost = &host;
  EXPECT_EQ(plugin->InitPluginInfo(), TRUE);
  CNodeDataArray nodes;
  nodes.SetSize(1);
  EXPECT_EQ(plugin->SetupJob(&nodes, FALSE), TRUE);
  plugin->m_nRunsDone.Set(0);
  plugin->m_nRunsExpected.Set(1);
  plugin->m_bRunning.store(1);
  CPlugin::_PLUGIN_PARAMS params;
  params.dwCount = 1;
  EXPECT_EQ(plugin->RunJob(&params), 0);
  CByteArray empty;
  plugin->OnNodeData(empty);
  EXPECT_EQ(plugin->OnJobComplete(), TRUE);
  const _NODE_SETUP setup{1, 2, 3};
  EXPECT_EQ(plugin->SetupNode(&setup), TRUE);
  plugin->m_nRunsDone.Set(0);
  plugin->m_nRunsExpected.Set(1);
  EXPECT_EQ(plugin->RunNode(&params), 0);
  EXPECT_EQ(plugin->OnNodeComplete(), TRUE);
  release(plugin);
}

TEST_F(ModuleTest, PluginExceptionsReachTheHostByType) {
  CPlugin* plugin = create();
  testing_support::RecordingHost host;
  plugin->m_pHost = &host;
  CNodeDataArray empty;
  ASSERT_TRUE(plugin->SetupJob(&empty, FALSE));
  CPlugin::_PLUGIN_PARAMS params;
  params.bDistribute = 1;
  EXPECT_THROW(plugin->RunJob(&params), CInvalidArgException) << "an empty node list fails the index check";
  release(plugin);
}

TEST(ModuleFileTest, ExportsExactlyTheEntryPoints) {
  const host::ElfFile elf = host::ElfFile::Open(SPRINDAVAL_MODULE_PATH);
  ASSERT_TRUE(elf.ok()) << elf.error();
  std::vector<std::string> names;
  for (const host::ElfExport& e : elf.DefinedDynamicSymbols()) {
    names.push_back(e.name);
    EXPECT_TRUE(e.isFunction) << e.name;
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CreatePlugin", "ReleasePlugin"}));
}

// The module's own name in its dynamic section, as readelf shows it.
TEST(ModuleFileTest, NamesItselfInItsDynamicSection) {
  testing_support::ProgramRun run;
  run.args = {SPRINDAVAL_READELF, "-d", SPRINDAVAL_MODULE_PATH};
  const testing_support::ProgramResult readelf = testing_support::RunProgram(run);
  ASSERT_EQ(readelf.code, 0) << readelf.err;
  EXPECT_NE(readelf.out.find("Library soname: [Sprindaval.so]"), std::string::npos) << readelf.out;
}

TEST(ModuleFileTest, VersionBlockIsReadableWithoutLoading) {
  const host::ElfFile elf = host::ElfFile::Open(SPRINDAVAL_MODULE_PATH);
  ASSERT_TRUE(elf.ok()) << elf.error();
  const auto block = elf.Section(kVersionSectionName);
  ASSERT_TRUE(block.has_value());
  std::map<std::string, std::string> values;
  std::vector<std::string> keys;
  for (const auto& [k, v] : host::ParseKeyValueBlock(*block)) {
    values[k] = v;
    keys.push_back(k);
  }
  EXPECT_EQ(keys, std::vector<std::string>(std::begin(kVersionKeys), std::end(kVersionKeys)));
  const std::pair<const char*, const char*> rows[] = {
      {"FixedVersion", "1.0.0.0"},         {"FileDescription", "Execution plugin for Vessad"},
      {"FileVersion", "1.0.0.0"},          {"InternalName", "Plugin.dll"},
      {"OriginalFilename", "Plugin.dll"},  {"ProductName", "Sprindaval"},
      {"ProductVersion", "1.0.0.0"},
  };
  for (const auto& [key, value] : rows) EXPECT_EQ(values[key], value) << key;
  EXPECT_FALSE(values["CompanyName"].empty());
  EXPECT_FALSE(values["LegalCopyright"].empty());
}

TEST(ElfFileTest, RejectsWhatIsNotAnElfFile) {
  const host::ElfFile missing = host::ElfFile::Open("/nonexistent/module.so");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent/module.so"), std::string::npos);
  const host::ElfFile text = host::ElfFile::Open(__FILE__);
  EXPECT_FALSE(text.ok());
  EXPECT_NE(text.error().find("not an ELF file"), std::string::npos);
}

}  // namespace

// --- the search for the module ------------------------------------------------

namespace host {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// --- module search ---------------------------------------------------------

TEST(ModuleSearchTest, OrderOfThePlacesLookedAt) {
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  fs::create_directories(dir.path / "lib" / "sprindaval");
  const std::string exe = (dir.path / "bin" / "sprindaval").string();
  const std::string besideExe = (dir.path / "bin" / kModuleFileName).string();
  const std::string installed = (dir.path / "lib" / "sprindaval" / kModuleFileName).string();
  std::string error;

  EXPECT_FALSE(FindModule({std::nullopt, std::nullopt, exe}, &error));
  EXPECT_NE(error.find(besideExe), std::string::npos) << error;
  EXPECT_NE(error.find(installed), std::string::npos) << error;
  EXPECT_NE(error.find("--module"), std::string::npos) << error;

  std::ofstream(installed).put('x');
  EXPECT_EQ(FindModule({std::nullopt, std::nullopt, exe}, &error).value_or(""), installed);
  std::ofstream(besideExe).put('x');
  EXPECT_EQ(FindModule({std::nullopt, std::nullopt, exe}, &error).value_or(""), besideExe);
  EXPECT_EQ(FindModule({std::nullopt, "/env/m.so", exe}, &error).value_or(""), "/env/m.so");
  EXPECT_EQ(FindModule({"/opt/m.so", "/env/m.so", exe}, &error).value_or(""), "/opt/m.so");
}

}  // namespace
}  // namespace host
