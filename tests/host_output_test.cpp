// End-to-end: where the built sprindaval program's output goes and how a
// render stops. -o writes like a shell's `>` (devices and FIFOs in place,
// symbolic links followed, an existing file's mode and owner kept, a file
// the user may not write refused) and never leaves a half-written regular
// file; standard output that cannot be written fails the program; SIGINT,
// SIGTERM and SIGHUP stop a render with 128 + the signal and leave no file.
// The stops use the holding fixture (tests/fixture_held_module.cpp): the
// signal is sent once the render says it is held, so it always lands inside
// the render.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "host/png_output.h"
#include "tests/run_program.h"

#if !defined(SPRINDAVAL_PROGRAM) || !defined(SPRINDAVAL_MODULE_PATH) || !defined(FIXTURE_HELD_MODULE)
#error "SPRINDAVAL_PROGRAM, SPRINDAVAL_MODULE_PATH and FIXTURE_HELD_MODULE must name the built program, module and fixture"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::RunProgram;

// An unprivileged user and group for the permission cases (nobody, nogroup).
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Whether `bytes` is a whole 1250 x 750 PNG.
bool WholePng(const std::string& bytes) {
  std::vector<DWORD> pixels;
  int width = 0, height = 0;
  std::string error;
  return host::DecodePng(std::vector<BYTE>(bytes.begin(), bytes.end()), &pixels, &width, &height, nullptr, &error) &&
         width == 1250 && height == 750;
}

class HostOutputTest : public ::testing::Test {
 protected:
  ProgramRun Program(const std::vector<std::string>& args) const {
    ProgramRun run;
    run.args = {SPRINDAVAL_PROGRAM};
    run.args.insert(run.args.end(), args.begin(), args.end());
    run.env["SPRINDAVAL_MODULE"] = SPRINDAVAL_MODULE_PATH;
    run.cwd = dir.path.string();
    return run;
  }
  ProgramResult Run(const std::vector<std::string>& args) const { return RunProgram(Program(args)); }
  testing_support::TempDir dir{"sprindaval-output"};
};

// --- stops ---------------------------------------------------------------------

TEST_F(HostOutputTest, StopSignalsEndTheRenderCleanly) {
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> mode;
  };
  const Case cases[] = {
      {"SIGINT, local", SIGINT, {"--parts", "4", "--threads", "2"}},
      {"SIGINT, nodes", SIGINT, {"--nodes", "1,1"}},
      {"SIGTERM, local", SIGTERM, {"--parts", "4", "--threads", "2"}},
      {"SIGTERM, nodes", SIGTERM, {"--nodes", "2,1"}},
      {"SIGHUP, local", SIGHUP, {"--parts", "1", "--threads", "1"}},
      {"SIGHUP, nodes", SIGHUP, {"--nodes", "1"}},
  };
  for (const Case& c : cases) {
    // A file of the same name is there before; a stopped render keeps it.
    WriteText(dir.path / "stopped.png", "the image before");
    std::vector<std::string> args{"render", "-o", "stopped.png"};
    args.insert(args.end(), c.mode.begin(), c.mode.end());
    ProgramRun run = Program(args);
    run.env["SPRINDAVAL_MODULE"] = FIXTURE_HELD_MODULE;
    run.waitFor = "fixture: held after";
    run.onStarted = [&c](pid_t pid) { kill(pid, c.signal); };
    const ProgramResult r = RunProgram(run);
    EXPECT_EQ(r.code, 128 + c.signal) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("no image written"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"stopped.png"}) << c.name;
    EXPECT_EQ(ReadText(dir.path / "stopped.png"), "the image before") << c.name;
  }
}

}  // namespace
