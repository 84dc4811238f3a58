// Loads the built module the way a host does and checks its boundary: the
// two entry points, nothing else exported, the version block readable
// without loading.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "framework/plugin.h"
#include "host/module/elf_file.h"
#include "host/module/module.h"
#include "framework/version_block.h"
#include "fractal/escape_kernels.h"
#include "host/module/module_kernel.h"
#include "platform/cpu_features.h"
#include "tests/fake_host.h"
#include "tests/run_program.h"

#if !defined(SPRINDAVAL_MODULE_PATH) || !defined(SPRINDAVAL_READELF)
#error "SPRINDAVAL_MODULE_PATH and SPRINDAVAL_READELF must name the built module and readelf"
#endif

namespace {

using CreateFn = CPlugin* (*)();
using ReleaseFn = void (*)(CPlugin*);

// Loads the module anew for each test and looks up its two functions. A test has to release its
// plugins before its body ends, because TearDown closes the module that holds their code.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves every symbol during the load, so a missing one fails here with dlerror's
    // text and not at a later call. RTLD_LOCAL keeps the module's symbols out of the global scope,
    // so they are reached through the handle.
    m_handle = dlopen(SPRINDAVAL_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_handle, nullptr) << dlerror();
    // dlsym checks the name and not the signature, so CreateFn and ReleaseFn must match the
    // module's declarations by hand.
    create = reinterpret_cast<CreateFn>(dlsym(m_handle, "CreatePlugin"));
    release = reinterpret_cast<ReleaseFn>(dlsym(m_handle, "ReleasePlugin"));
    ASSERT_NE(create, nullptr);
    ASSERT_NE(release, nullptr);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, and the handle is then null if the
    // load was what failed.
    if (m_handle != nullptr) dlclose(m_handle);
  }

  CreateFn create = nullptr;
  ReleaseFn release = nullptr;

 private:
  void* m_handle = nullptr;
};

TEST_F(ModuleTest, ReleaseRightAfterCreateAndNullIgnored) {
  // No host is set and no setup call is made, so releasing must work on an object in its initial
  // state.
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
  // The first number becomes the node id, 7, which is checked below. The second object gets no
  // setup and must keep 0, which state shared between the two would break.
  const _NODE_SETUP setup{7, 8, 0};
  a->SetupNode(&setup);
  a->m_nRunsExpected.Set(1);
  CPlugin::_PLUGIN_PARAMS params;  // an empty work order: no band
  a->RunNode(&params);
  EXPECT_EQ(a->m_dwNodeId, 7u);
  EXPECT_EQ(b->m_dwNodeId, 0u);
  // A run with no band in its order still counts as done, so the counter goes from 0 to 1.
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
  // The test plays the host's part here: it resets the run counters before each run and marks the
  // job as running. The counters are set again below before RunNode, since RunJob has used them.
  plugin->m_nRunsDone.Set(0);
  plugin->m_nRunsExpected.Set(1);
  plugin->m_bRunning.store(1);
  CPlugin::_PLUGIN_PARAMS params;
  params.dwCount = 1;
  EXPECT_EQ(plugin->RunJob(&params), 0);
  // An empty message must be tolerated; nothing is sent to the plugin that it could paint.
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
  // SetupJob accepts a list without nodes. The failure comes later, when a distributed RunJob
  // indexes into it.
  CNodeDataArray empty;
  ASSERT_TRUE(plugin->SetupJob(&empty, FALSE));
  CPlugin::_PLUGIN_PARAMS params;
  params.bDistribute = 1;
  // The type thrown inside the module must be recognised by the test's own handler, although the
  // module exports nothing but its two functions and so shares no exported type information.
  EXPECT_THROW(plugin->RunJob(&params), CInvalidArgException) << "an empty node list fails the index check";
  // The exception leaves the object alive, so it still has to be released before the module is
  // closed.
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
  // The symbol table's order carries no meaning here, so the names are sorted. Comparing the whole
  // list then catches an extra export as well as a missing one.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CreatePlugin", "ReleasePlugin"}));
}

// The module's own name in its dynamic section, as readelf shows it.
TEST(ModuleFileTest, NamesItselfInItsDynamicSection) {
  testing_support::ProgramRun run;
  run.args = {SPRINDAVAL_READELF, "-d", SPRINDAVAL_MODULE_PATH};
  const testing_support::ProgramResult readelf = testing_support::RunProgram(run);
  // The exit code is checked first, so that a readelf that could not run is reported as such and
  // not as a missing name.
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
  // The pairs are kept twice: the map serves lookups by key, but it sorts and merges duplicates,
  // so the vector keeps the order and any repeats for the comparison with kVersionKeys.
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
  // Indexing the map with a key it lacks yields an empty value, so a missing key shows up as a
  // mismatch and not as a crash.
  for (const auto& [key, value] : rows) EXPECT_EQ(values[key], value) << key;
  EXPECT_FALSE(values["CompanyName"].empty());
  EXPECT_FALSE(values["LegalCopyright"].empty());
  // The kernels in the order the module tries them, each with the features
  // it needs; the block's last string, with one terminator after it.
#if defined(__x86_64__)
  const std::string kernels = "avx512:avx2 avx512f avx512dq avx512bw avx512vl;avx2:avx2;avx2-batched:avx2;sse2:sse2;scalar:";
#else
  const std::string kernels = "scalar:";
#endif
  EXPECT_EQ(values[kEscapeKernelsKey], kernels);
  // The leading zero byte is built separately because a literal starting with one would convert to
  // an empty string. It proves that the key begins a string of its own, and the last byte that the
  // block ends there.
  const std::string tail = std::string(1, '\0') + "EscapeKernels=" + kernels + '\0';
  // Without this check the subtraction below would wrap around for a block shorter than the
  // expected tail.
  ASSERT_GE(block->size(), tail.size());
  EXPECT_EQ(block->substr(block->size() - tail.size()), tail);
}

TEST(ElfFileTest, RejectsWhatIsNotAnElfFile) {
  const host::ElfFile missing = host::ElfFile::Open("/nonexistent/module.so");
  EXPECT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("/nonexistent/module.so"), std::string::npos);
  // This source file serves as an existing file that is not ELF, so it has to be readable at its
  // compiled-in path when the test runs.
  const host::ElfFile text = host::ElfFile::Open(__FILE__);
  EXPECT_FALSE(text.ok());
  EXPECT_NE(text.error().find("not an ELF file"), std::string::npos);
}

// A module cut short anywhere is refused or reads its sections as absent,
// never past the file's end (the reader takes offsets from the file itself).
TEST(ElfFileTest, ACutModuleIsRefusedOrReadsNoSectionPastItsEnd) {
  std::ifstream in(SPRINDAVAL_MODULE_PATH, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Makes sure that each cut below is shorter than the file: the largest fixed length is 64 bytes,
  // and half of the file is at least 2048.
  ASSERT_GT(whole.size(), 4096u);
  const host::ElfFile full = host::ElfFile::Open(SPRINDAVAL_MODULE_PATH);
  ASSERT_TRUE(full.ok()) << full.error();
  const std::optional<std::string> block = full.Section(kVersionSectionName);
  ASSERT_TRUE(block.has_value());
  const std::string dir = testing::TempDir();
  const std::string cut = dir + "/cut_module.so";
  const struct {
    const char* row;
    std::size_t length;
  } kCases[] = {
      {"empty", 0},
      {"half the identification", 8},
      {"identification only", 16},
      {"half the header", 32},
      {"header only", 64},
      {"all but the section table's last byte", whole.size() - 1},
      {"half the file", whole.size() / 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.row);
    {
      // The inner block closes the stream, and so flushes it, before the file is opened for
      // reading. Truncation drops the previous row's bytes, since all rows share one path.
      std::ofstream out(cut, std::ios::binary | std::ios::trunc);
      out.write(whole.data(), static_cast<std::streamsize>(c.length));
    }
    const host::ElfFile file = host::ElfFile::Open(cut);
    // Either outcome passes, because a cut may leave the header usable. If the file opens, the
    // version section must be absent or identical to the intact one, so a shortened block is a
    // failure. If it is refused, the error must name the file.
    if (file.ok()) {
      const std::optional<std::string> section = file.Section(kVersionSectionName);
      if (section) EXPECT_EQ(*section, *block);
      (void)file.DefinedDynamicSymbols();
    } else {
      EXPECT_NE(file.error().find(cut), std::string::npos) << file.error();
    }
  }
  std::remove(cut.c_str());
}

}  // namespace

// --- the search for the module ------------------------------------------------

namespace host {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// --- the kernel the module computes with -----------------------------------

TEST(ModuleKernelTest, TheFirstListedKernelTheMachineRunsElseTheLast) {
  using namespace platform;
  // Entries are separated by ';', a name ends at ':', and the features after it are separated by
  // single spaces. The last entry needs none, so it runs anywhere.
  const std::string list = "avx512:avx2 avx512f avx512dq avx512bw avx512vl;avx2:avx2;avx2-batched:avx2;sse2:sse2;scalar:";
  constexpr CpuFeatureSet kAvx512 = kCpuSse2 | kCpuAvx2 | kCpuAvx512F | kCpuAvx512Dq | kCpuAvx512Bw | kCpuAvx512Vl;
  // Clearing one bit shows which entries drop out: without AVX2, the avx512 entry and both avx2
  // entries fail and sse2 is taken, although the AVX-512 bits are still set.
  const struct {
    const char* row;
    std::string value;
    CpuFeatureSet have;
    const char* kernel;
  } rows[] = {
      {"every feature", list, kAvx512, "avx512"},
      {"every feature but AVX-512 VL", list, kAvx512 & ~kCpuAvx512Vl, "avx2"},
      {"AVX-512 without AVX2", list, kAvx512 & ~kCpuAvx2, "sse2"},
      {"AVX2 and SSE2", list, kCpuSse2 | kCpuAvx2, "avx2"},
      {"SSE2", list, kCpuSse2, "sse2"},
      {"nothing", list, 0, "scalar"},
      {"a list of one", "scalar:", kAvx512, "scalar"},
      {"none runs: the last, whatever it needs", "a:avx2;b:sse2", 0, "b"},
      {"a feature this host does not know is never held", "wide:avx2 avx1024;avx2:avx2;scalar:", ~kCpuUnknownFeature,
       "avx2"},
      {"names with digits and '-'", "x-9:sse2;y:", kCpuSse2, "x-9"},
  };
  for (const auto& r : rows) {
    std::string why;
    // Another key comes first, so the kernel list has to be found by its key and not by its
    // position.
    const std::vector<std::pair<std::string, std::string>> block = {{"ProductName", "Sprindaval"}, {kEscapeKernelsKey, r.value}};
    EXPECT_EQ(ChooseModuleKernel(block, r.have, &why), r.kernel) << r.row;
    EXPECT_EQ(why, "") << r.row;
  }
}

TEST(ModuleKernelTest, WithoutTheKeyOrWithAListThatDoesNotParseTheKernelIsUnknown) {
  // One malformed entry spoils the whole list. "avx2:avx2;" starts with a kernel that could run,
  // but the ';' at its end opens an empty entry, so the answer is unknown. Likewise two spaces in
  // a row make an empty feature name.
  const struct {
    std::optional<std::string> value;  // nothing: the block has no such key
    const char* why;                   // a part of the reason
  } rows[] = {
      {std::nullopt, "the version block has no EscapeKernels key"},
      {"", "no kernel listed"},
      {"scalar", "kernel 'scalar' has no ':' before its features"},
      {"avx2:avx2;", "kernel '' has no ':'"},
      {";scalar:", "kernel '' has no ':'"},
      {"avx2:avx2;;scalar:", "kernel '' has no ':'"},
      {":avx2", "kernel name '' is not a word"},
      {"AVX2:avx2", "kernel name 'AVX2' is not a word"},
      {"avx 2:avx2", "kernel name 'avx 2' is not a word"},
      {"avx2:avx2  sse2;scalar:", "kernel avx2: feature '' is not a word"},
      {"avx2: avx2;scalar:", "kernel avx2: feature '' is not a word"},
      {"avx2:avx2 ;scalar:", "kernel avx2: feature '' is not a word"},
      {"avx2:avx2:sse2", "feature 'avx2:sse2' is not a word"},
      {"avx2:avx2\n;scalar:", "feature 'avx2\n' is not a word"},
      {"a:;b:;a:", "kernel a is listed twice"},
      {"x:" + std::string(5000, 'A'), "feature 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA...' is not"},
  };
  for (const auto& r : rows) {
    std::vector<std::pair<std::string, std::string>> block = {{"ProductName", "Sprindaval"}};
    if (r.value) block.emplace_back(kEscapeKernelsKey, *r.value);
    std::string why;
    // With every feature bit set, no entry can be turned down for lack of a feature, so the
    // unknown kernel comes from the parse alone.
    EXPECT_EQ(ChooseModuleKernel(block, ~0u, &why), kUnknownKernel) << r.value.value_or("(no key)");
    EXPECT_NE(why.find(r.why), std::string::npos) << why;
    EXPECT_LT(why.size(), 200u) << "a long value is cut in the reason";
  }
}

// The module's block read from its file names the kernel the module's own
// engine (the same build's, on this CPU) runs; a file that is no module, or
// has no version block, names none.
TEST(ModuleKernelTest, TheBuiltModuleNamesItsOwnChoice) {
  std::string why;
  // The expected name comes from the engine linked into this test, running on the same CPU, so the
  // test holds on any machine without naming a kernel.
  EXPECT_EQ(ModuleKernelName(SPRINDAVAL_MODULE_PATH, &why), fractal::DefaultEscapeKernel().pszName) << why;
  // The same string is reused, so each failure has to replace the reason left by the one before
  // it.
  EXPECT_EQ(ModuleKernelName(__FILE__, &why), kUnknownKernel);
  EXPECT_NE(why.find("not an ELF file"), std::string::npos) << why;
  EXPECT_EQ(ModuleKernelName("/nonexistent/module.so", &why), kUnknownKernel);
  EXPECT_NE(why.find("/nonexistent/module.so"), std::string::npos) << why;
}

// --- module search ---------------------------------------------------------

TEST(ModuleSearchTest, OrderOfThePlacesLookedAt) {
  TempDir dir;
  fs::create_directories(dir.path / "bin");
  fs::create_directories(dir.path / "lib" / "sprindaval");
  // The executable is never created: its path alone gives the two places, beside it in bin and in
  // the neighbouring lib/sprindaval.
  const std::string exe = (dir.path / "bin" / "sprindaval").string();
  const std::string besideExe = (dir.path / "bin" / kModuleFileName).string();
  const std::string installed = (dir.path / "lib" / "sprindaval" / kModuleFileName).string();
  std::string error;

  // Neither file exists yet, so the search fails, and its message must list both places and the
  // option that names a module directly.
  EXPECT_FALSE(FindModule({std::nullopt, std::nullopt, exe}, &error));
  EXPECT_NE(error.find(besideExe), std::string::npos) << error;
  EXPECT_NE(error.find(installed), std::string::npos) << error;
  EXPECT_NE(error.find("--module"), std::string::npos) << error;

  // One byte is enough, as the search is not expected to check that the file is a module. Files
  // are added from the least preferred place to the most, and the earlier ones stay, so each
  // result shows one place winning over another.
  std::ofstream(installed).put('x');
  EXPECT_EQ(FindModule({std::nullopt, std::nullopt, exe}, &error).value_or(""), installed);
  std::ofstream(besideExe).put('x');
  EXPECT_EQ(FindModule({std::nullopt, std::nullopt, exe}, &error).value_or(""), besideExe);
  // The test does not create this path or the next one, and both must come back as given: a module
  // named outright wins over the files found, and the first field wins over the second.
  EXPECT_EQ(FindModule({std::nullopt, "/env/m.so", exe}, &error).value_or(""), "/env/m.so");
  EXPECT_EQ(FindModule({"/opt/m.so", "/env/m.so", exe}, &error).value_or(""), "/opt/m.so");
}

}  // namespace
}  // namespace host
