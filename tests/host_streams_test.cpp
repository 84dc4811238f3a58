// End-to-end: outputs that are streams and outputs that collide. A name of
// a descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N, what `>(cmd)`
// gives) is written as the shell would write it; a stop signal ends the
// program at once while it waits on a FIFO's open or on a pipe nobody
// reads; two outputs naming one file are refused before the render.
//
// The built program runs under RunProgram (tests/run_program.h: its
// deadline, its process group ended on a hang) with descriptors of the
// test's own and a file size limit where a case needs them; the collisions,
// found from names and files alone, run in-process. The signal cases wait
// for the program to be inside the call that blocks (a thread of it shown in
// that system call by /proc/PID/task/*/syscall), with a pipe of one page
// that the test does not read: the signal always lands while the program
// waits on the other end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/in_process_program.h"
#include "tests/png_files.h"
#include "tests/run_program.h"

#if !defined(SPRINDAVAL_PROGRAM) || !defined(SPRINDAVAL_MODULE_PATH)
#error "SPRINDAVAL_PROGRAM and SPRINDAVAL_MODULE_PATH must name the built program and module"
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::ProgramResult;
using testing_support::ProgramRun;
using testing_support::ReadText;
using testing_support::RunProgram;
using testing_support::WholePng;
using testing_support::WriteText;

// Whether a thread of `pid` sits in system call `number` now.
bool InSystemCall(pid_t pid, long number) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "syscall");
    long call = -1;
    if (in >> call && call == number) return true;
  }
  return false;
}

class HostStreamsTest : public ::testing::Test {
 protected:
  // The built program in the test's folder, under RunProgram's deadline.
  ProgramRun Program(const std::vector<std::string>& args) const {
    return testing_support::ProgramIn(dir.path, SPRINDAVAL_PROGRAM, args, SPRINDAVAL_MODULE_PATH);
  }
  testing_support::TempDir dir{"sprindaval-streams"};
};

TEST_F(HostStreamsTest, DescriptorNamesAreWrittenAsTheShellWould) {
  struct Case {
    const char* path;
    bool toStandardOutput;  // else descriptor 3, as `>(cmd)` passes it
  };
  const Case cases[] = {
      {"/dev/stdout", true},
      {"/dev/fd/1", true},
      {"/proc/self/fd/1", true},
      {"/dev/fd/3", false},
      {"/proc/self/fd/3", false},
  };
  for (const Case& c : cases) {
    // Standard output is the launcher's pipe; descriptor 3 a pipe of the
    // test's, read as the program writes it.
    int p[2] = {-1, -1};
    std::string fromThree;
    std::thread reader;
    ProgramRun run = Program({"render", "--timing", "csv", "-o", c.path});
    if (!c.toStandardOutput) {
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      run.descriptors[3] = p[1];
      reader = std::thread([&] { fromThree = ReadText("/proc/self/fd/" + std::to_string(p[0])); });
    }
    const ProgramResult r = RunProgram(run);
    if (reader.joinable()) {
      close(p[1]);
      reader.join();
      close(p[0]);
    }
    const std::string& got = c.toStandardOutput ? r.out : fromThree;
    EXPECT_EQ(r.code, 0) << c.path << ": " << r.err;
    EXPECT_TRUE(WholePng(got)) << c.path << ": " << got.size() << " bytes";
    // The table goes where the image does not.
    EXPECT_EQ(r.err.find("kind,") != std::string::npos, c.toStandardOutput) << c.path << ": " << r.err;
    EXPECT_TRUE(dir.Entries().empty()) << c.path;
  }

  // Standard output redirected to a file: the image replaces it whole and
  // the table goes to standard error.
  const fs::path file = dir.path / "out.png";
  WriteText(file, "old");
  const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ProgramRun run = Program({"render", "--timing", "csv", "-o", "/dev/stdout"});
  run.descriptors[1] = fd;
  const ProgramResult r = RunProgram(run);
  close(fd);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(WholePng(ReadText(file)));
  EXPECT_NE(r.err.find("kind,"), std::string::npos) << r.err;
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.png"});
}

TEST_F(HostStreamsTest, AStopSignalEndsABlockedOpenOrWriteAtOnce) {
  enum class Where { kPipe, kFifoHeld, kFifoNoReader, kReportPipe };
  struct Case {
    const char* name;
    Where where;
    int signal;
  };
  const Case cases[] = {
      {"SIGTERM, standard output not read", Where::kPipe, SIGTERM},
      {"SIGINT, standard output not read", Where::kPipe, SIGINT},
      {"SIGHUP, standard output not read", Where::kPipe, SIGHUP},
      {"SIGTERM, a FIFO whose reader holds the write", Where::kFifoHeld, SIGTERM},
      {"SIGINT, a FIFO whose reader holds the write", Where::kFifoHeld, SIGINT},
      {"SIGTERM, a FIFO with no reader", Where::kFifoNoReader, SIGTERM},
      {"SIGINT, a FIFO with no reader", Where::kFifoNoReader, SIGINT},
      {"SIGHUP, a FIFO with no reader", Where::kFifoNoReader, SIGHUP},
      {"SIGTERM, the report to a pipe not read", Where::kReportPipe, SIGTERM},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    const fs::path fifo = dir.path / "image.fifo";
    int p[2] = {-1, -1};
    int reader = -1;
    std::vector<std::string> args{"render", "-q"};
    long call = SYS_writev;
    std::string while_ = "while writing ";
    if (c.where == Where::kPipe || c.where == Where::kReportPipe) {
      ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
      ASSERT_GT(fcntl(p[0], F_SETPIPE_SZ, 4096), 0);
      if (c.where == Where::kPipe) {
        args.insert(args.end(), {"-o", "-"});
        while_ += "standard output";
      } else {
        args.insert(args.end(), {"-o", "image.png", "--report", "/dev/fd/3"});
        while_ += "/dev/fd/3";
      }
    } else {
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      args.insert(args.end(), {"-o", "image.fifo"});
      if (c.where == Where::kFifoHeld) {
        // A reader that opens the FIFO and never reads.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GT(fcntl(reader, F_SETPIPE_SZ, 4096), 0);
        while_ += "image.fifo";
      } else {
        call = SYS_openat;
        while_ = "while opening image.fifo";
      }
    }
    ProgramRun run = Program(args);
    if (c.where == Where::kPipe) run.descriptors[1] = p[1];
    if (c.where == Where::kReportPipe) run.descriptors[3] = p[1];
    run.act = [&](pid_t pid, const std::string&) {
      if (!InSystemCall(pid, call)) return false;
      kill(pid, c.signal);
      return true;
    };
    const ProgramResult r = RunProgram(run);
    if (p[1] >= 0) close(p[1]);
    ASSERT_TRUE(r.acted) << c.name << ": ended before it blocked: " << r.err;
    EXPECT_EQ(r.code, 128 + c.signal) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(while_), std::string::npos) << c.name << ": " << r.err;
    if (p[0] >= 0) close(p[0]);
    if (reader >= 0) close(reader);
    // Nothing but the FIFO is left: the report's image was never named.
    EXPECT_EQ(dir.Entries(), c.where == Where::kPipe || c.where == Where::kReportPipe
                                 ? std::vector<std::string>(c.where == Where::kReportPipe ? 1 : 0, "image.png")
                                 : std::vector<std::string>{"image.fifo"})
        << c.name;
  }
}

TEST_F(HostStreamsTest, TwoOutputsOnOneFileAreRefusedBeforeTheRender) {
  struct Case {
    std::vector<std::string> args;
    const char* message;  // null: allowed
  };
  const Case cases[] = {
      {{"-o", "-", "--report", "-"}, "--output - and --report - are the same file"},
      {{"-o", "same.png", "--report", "same.png"}, "--output same.png and --report same.png are the same file"},
      {{"-o", "i.png", "--report", "x.json", "--trace", "x.json"}, "--report x.json and --trace x.json are the same file"},
      {{"-o", "new.png", "--report", "./new.png"}, "--output new.png and --report ./new.png are the same file"},
      {{"-o", "new.png", "--trace", "sub/../new.png"}, "--output new.png and --trace sub/../new.png are the same file"},
      {{"-o", "new.png", "--report", "to-new.png"}, "--output new.png and --report to-new.png are the same file"},
      {{"-o", "same.png", "--report", "hard.png"}, "--output same.png and --report hard.png are the same file"},
      {{"-o", "-", "--trace", "/dev/stdout"}, "--output - and --trace /dev/stdout are the same file"},
      {{"--report", "sprindaval-0.png"}, "--output sprindaval-0.png and --report sprindaval-0.png are the same file"},
      {{"-o", "/dev/null", "--report", "/dev/null", "--trace", "/dev/null"}, nullptr},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.path);
    fs::create_directories(dir.path / "sub");
    WriteText(dir.path / "same.png", "old");
    fs::create_hard_link(dir.path / "same.png", dir.path / "hard.png");
    fs::create_symlink("new.png", dir.path / "to-new.png");
    std::vector<std::string> args{"render", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    // In-process: the clash is found from the names and the files alone.
    const ProgramResult r = testing_support::RunInProcess(Program(args));
    EXPECT_EQ(r.code, c.message ? 1 : 0) << shown << r.err;
    EXPECT_EQ(r.err, c.message ? "sprindaval: " + std::string(c.message) + "\n" : "") << shown;
    if (!c.message) continue;
    EXPECT_TRUE(r.out.empty()) << shown;
    EXPECT_EQ(ReadText(dir.path / "same.png"), "old") << shown;
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"hard.png", "same.png", "sub", "to-new.png"})) << shown;
  }
}

}  // namespace

namespace {

TEST_F(HostStreamsTest, AFailedWriteSaysWhatWasWrittenAndWhatIsLost) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool hardLink;     // image.png has a second name
    long fileLimit;    // bytes a file may grow to; -1: none
    std::vector<std::string> messages;  // the lines of standard error, in order
    const char* imageAfter;             // "old", "png" (whole) or "cut"
  };
  const Case cases[] = {
      {"the report fails after the image", {"-o", "image.png", "--report", "/dev/full"}, false, -1,
       {"sprindaval: cannot write /dev/full: No space left on device (the image was written to image.png)"}, "png"},
      {"the trace fails after the image", {"-o", "image.png", "--trace", "/dev/full"}, false, -1,
       {"sprindaval: cannot write /dev/full: No space left on device (the image was written to image.png)"}, "png"},
      {"a new file beside it: the old one kept", {"-o", "image.png"}, false, 40960,
       {"sprindaval: cannot write image.png: File too large"}, "old"},
      {"hard-linked: written in place, said before and after", {"-o", "image.png"}, true, 40960,
       {"sprindaval: image.png is written in place (it has 2 hard links, which a new file would split): a failed write "
        "cannot keep its old content",
        "sprindaval: cannot write image.png: File too large; image.png is left damaged, its old content lost"},
       "cut"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    WriteText(dir.path / "image.png", "old");
    if (c.hardLink) fs::create_hard_link(dir.path / "image.png", dir.path / "other.png");
    std::vector<std::string> args{"render", "-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramRun run = Program(args);
    run.fileSizeLimit = c.fileLimit;
    const ProgramResult r = RunProgram(run);
    EXPECT_EQ(r.code, 1) << c.name << ": " << r.err;
    std::string expected;
    for (const std::string& m : c.messages) expected += m + "\n";
    EXPECT_EQ(r.err, expected) << c.name;
    const std::string image = ReadText(dir.path / "image.png");
    const std::string after = image == "old" ? "old" : WholePng(image) ? "png" : "cut";
    EXPECT_EQ(after, c.imageAfter) << c.name;
    if (c.hardLink) {
      EXPECT_EQ(ReadText(dir.path / "other.png"), image) << c.name << ": the other name is the same file";
    }
  }
}

}  // namespace
