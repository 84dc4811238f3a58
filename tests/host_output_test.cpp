// End-to-end: where the sprindaval program's output goes and how a render
// stops. -o writes like a shell's `>` (devices and FIFOs in place, symbolic
// links followed, an existing file's mode and owner kept, a file the user
// may not write refused) and never leaves a half-written regular file;
// standard output that cannot be written fails the program; SIGINT, SIGTERM
// and SIGHUP stop a render with 128 + the signal and leave no file. The
// program runs in-process (tests/in_process_program.h) where only the files
// matter; the stops, another user and standard output take the built
// program. The stops use the holding fixture (tests/fixture_held_module.cpp):
// the signal is sent once the render says it is held, so it always lands
// inside the render.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "host/output/output_file.h"
#include "tests/in_process_program.h"
#include "tests/promises.h"
#include "tests/png_files.h"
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

using testing_support::ReadText;
using testing_support::WholePng;
using testing_support::WriteText;

class HostOutputTest : public ::testing::Test {
 protected:
  ProgramRun Program(const std::vector<std::string>& args) const {
    return testing_support::ProgramIn(dir.path, SPRINDAVAL_PROGRAM, args, SPRINDAVAL_MODULE_PATH);
  }
  // In-process: for what the program does with its files.
  ProgramResult Run(const std::vector<std::string>& args) const { return testing_support::RunInProcess(Program(args)); }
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
    run.act = testing_support::SignalWhenShown("fixture: held after", c.signal);
    const ProgramResult r = RunProgram(run);
    testing_support::ExpectEndedWithinPromise(r.afterAct, c.mode[0] == "--nodes" ? std::chrono::seconds(30) : std::chrono::seconds(0),
                                              std::string(c.name) + ", from the signal");
    EXPECT_EQ(r.code, 128 + c.signal) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("no image written"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"stopped.png"}) << c.name;
    EXPECT_EQ(ReadText(dir.path / "stopped.png"), "the image before") << c.name;
  }
}

// --- -o like a shell redirect -------------------------------------------------

TEST_F(HostOutputTest, DevicesAreWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: the fault was a device node replaced by a file";
  struct Case {
    const char* path;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"/dev/null", 0, ""},
      {"/dev/full", 1, "cannot write /dev/full: No space left on device"},
  };
  for (const Case& c : cases) {
    const ProgramResult r = Run({"render", "-q", "-o", c.path});
    EXPECT_EQ(r.code, c.code) << c.path << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.path << ": " << r.err;
    struct stat st {};
    ASSERT_EQ(stat(c.path, &st), 0) << c.path;
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << c.path << " is no longer a device";
    EXPECT_TRUE(dir.Entries().empty()) << c.path;
  }
}

TEST_F(HostOutputTest, AFifosReaderGetsTheWholeImage) {
  const fs::path fifo = dir.path / "image.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
  });
  const ProgramResult r = Run({"render", "-q", "-o", "image.fifo"});
  reader.join();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(WholePng(got)) << got.size() << " bytes";
  struct stat st {};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"image.fifo"});
}

TEST_F(HostOutputTest, SymbolicLinksAreWrittenThrough) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // link -> what it names
    bool targetExists;
  };
  const Case cases[] = {
      {"one link to a file", {{"image.png", "real/target.png"}}, true},
      {"a chain of relative links", {{"image.png", "hop"}, {"hop", "real/../real/target.png"}}, true},
      {"a link to a name not there yet", {{"image.png", "real/target.png"}}, false},
      {"an absolute link", {{"image.png", "ABSOLUTE"}}, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.path);
    fs::create_directories(dir.path / "real");
    const fs::path target = dir.path / "real" / "target.png";
    if (c.targetExists) WriteText(target, "old");
    for (const auto& [link, to] : c.links) fs::create_symlink(to == "ABSOLUTE" ? target.string() : to, dir.path / link);
    const ProgramResult r = Run({"render", "-q", "-o", "image.png"});
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    for (const auto& [link, to] : c.links) EXPECT_TRUE(fs::is_symlink(dir.path / link)) << c.name << ": " << link;
    EXPECT_TRUE(WholePng(ReadText(target))) << c.name;
    std::vector<std::string> inReal;
    for (const auto& e : fs::directory_iterator(dir.path / "real")) inReal.push_back(e.path().filename().string());
    EXPECT_EQ(inReal, std::vector<std::string>{"target.png"}) << c.name << ": a temporary file is left";
  }
}

TEST_F(HostOutputTest, AnExistingFileKeepsItsModeAndOwner) {
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;  // owned by another user and group (root only)
  };
  const Case cases[] = {
      {"0640", 0640, false},
      {"0600", 0600, false},
      {"read-only to everyone, which root may write as with >", 0444, false},
      {"another user's 0664", 0664, true},
  };
  for (const Case& c : cases) {
    if (c.otherOwner && geteuid() != 0) continue;
    const fs::path file = dir.path / "image.png";
    WriteText(file, "old");
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherGroup), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    const ProgramResult r = Run({"render", "-q", "-o", "image.png"});
    if (geteuid() != 0 && (c.mode & 0200) == 0) {
      EXPECT_EQ(r.code, 1) << c.name;
      continue;
    }
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    struct stat after {};
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, c.mode) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    EXPECT_EQ(after.st_gid, before.st_gid) << c.name;
    EXPECT_TRUE(WholePng(ReadText(file))) << c.name;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"image.png"}) << c.name;
  }
}

TEST_F(HostOutputTest, AFileTheUserMayNotWriteIsRefusedAndKept) {
  // As an ordinary user, in a folder anyone may write to (so a temporary
  // file and a rename would succeed): `>` would refuse, and so must -o.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
  struct Case {
    const char* name;
    mode_t mode;
    bool userOwns;
  };
  const Case cases[] = {
      {"the user's own read-only file", 0444, true},
      {"root's file, readable by all", 0644, false},
  };
  for (const Case& c : cases) {
    const fs::path file = dir.path / "image.png";
    WriteText(file, "old");
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    ASSERT_EQ(chown(file.c_str(), c.userOwns ? kOtherUser : 0, c.userOwns ? kOtherGroup : 0), 0);
    ProgramRun run = Program({"render", "-q", "-o", "image.png"});
    run.user = kOtherUser;
    const ProgramResult r = RunProgram(run);
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "sprindaval: cannot write image.png: Permission denied\n") << c.name;
    EXPECT_EQ(ReadText(file), "old") << c.name;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"image.png"}) << c.name;
  }
}

// --- standard output ------------------------------------------------------------

TEST_F(HostOutputTest, StandardOutputThatCannotBeWrittenFailsTheProgram) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"render", "-q", "-o", "-"}, "cannot write the PNG to standard output: No space left on device"},
      {{"render", "-o", "image.png"}, "cannot write to standard output: No space left on device"},  // the timing table
      {{"presets"}, "cannot write to standard output: No space left on device"},
      {{"info"}, "cannot write to standard output: No space left on device"},
      {{"--help"}, "cannot write to standard output: No space left on device"},
      {{"--version"}, "cannot write to standard output: No space left on device"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    ProgramRun run = Program(c.args);
    run.stdoutPath = "/dev/full";
    const ProgramResult r = RunProgram(run);
    EXPECT_EQ(r.code, 1) << shown << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << shown << ": " << r.err;
  }
}

}  // namespace

// --- the output file on its own ----------------------------------------------

namespace host {
namespace {

using testing_support::TempDir;

TEST(OutputFileTest, NamelessUntilCommittedThenRenamed) {
  TempDir dir;
  const std::string target = (dir.path / "image.png").string();
  std::string error;
  {
    // The file being written has no name in the folder (a process killed
    // now, even by SIGKILL, leaves nothing there).
    auto out = COutputFile::Open(target, &error);
    ASSERT_TRUE(out) << error;
    EXPECT_TRUE(dir.Entries().empty());
  }
  EXPECT_TRUE(dir.Entries().empty());  // dropped without a commit: nothing left
  {
    auto out = COutputFile::Open(target, &error);
    ASSERT_TRUE(out) << error;
    ASSERT_TRUE(out->Commit({1, 2, 3}, &error)) << error;
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"image.png"});
  EXPECT_EQ(fs::file_size(target), 3u);
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The target changes between Open and Commit: the new bytes end up under
// its name where a file may be there, and nothing else is touched or left.
TEST(OutputFileTest, TargetChangedBeforeCommit) {
  struct Row {
    const char* name;
    bool existsAtOpen;
    std::function<void(const fs::path&)> change;
    bool committed;
    std::vector<std::string> entries;  // the folder's, after the commit
  };
  const Row rows[] = {
      {"an existing file, unchanged", true, [](const fs::path&) {}, true, {"image.png"}},
      {"an existing file, replaced by another", true, [](const fs::path& t) {
         fs::remove(t);
         WriteText(t, "other");
       }, true, {"image.png"}},
      {"an existing file, removed", true, [](const fs::path& t) { fs::remove(t); }, true, {"image.png"}},
      {"a new name, made a file", false, [](const fs::path& t) { WriteText(t, "other"); }, true, {"image.png"}},
      {"an existing file, made a folder", true, [](const fs::path& t) {
         fs::remove(t);
         fs::create_directory(t);
         WriteText(t / "inside", "kept");
       }, false, {"image.png"}},
  };
  for (const Row& r : rows) {
    TempDir dir;
    const fs::path target = dir.path / "image.png";
    if (r.existsAtOpen) WriteText(target, "old");
    std::string error;
    auto out = COutputFile::Open(target.string(), &error);
    ASSERT_TRUE(out) << r.name << ": " << error;
    r.change(target);
    EXPECT_EQ(out->Commit({1, 2, 3}, &error), r.committed) << r.name << ": " << error;
    out.reset();
    EXPECT_EQ(dir.Entries(), r.entries) << r.name;
    if (r.committed) {
      EXPECT_EQ(ReadText(target), std::string("\x01\x02\x03")) << r.name;
    } else {
      EXPECT_EQ(ReadText(target / "inside"), "kept") << r.name;
    }
  }
}

TEST(OutputFileTest, TargetsThatCannotBeWritten) {
  TempDir dir;
  fs::create_directory(dir.path / "folder");
  struct Row {
    std::string path;
    const char* reason;
  };
  const Row rows[] = {
      {(dir.path / "missing" / "x.png").string(), "No such file or directory"},
      {(dir.path / "folder").string(), "it is a folder"},
      {(dir.path / "folder").string() + "/", "not a file name"},
  };
  for (const Row& r : rows) {
    std::string error;
    EXPECT_FALSE(COutputFile::Open(r.path, &error)) << r.path;
    EXPECT_NE(error.find(r.reason), std::string::npos) << r.path << ": " << error;
  }
  if (geteuid() != 0) {  // root writes anywhere
    fs::permissions(dir.path / "folder", fs::perms::owner_read | fs::perms::owner_exec);
    std::string error;
    EXPECT_FALSE(COutputFile::Open((dir.path / "folder" / "x.png").string(), &error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    fs::permissions(dir.path / "folder", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace host
