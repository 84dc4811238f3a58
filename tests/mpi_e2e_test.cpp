// End-to-end: sprindaval-mpi under mpirun, as users start it. Every job is
// bounded by the tests' runner (tests/run_program.h: after a minute it kills
// the launcher's whole process group and fails). Images are decoded and compared with the plain
// program's local render of the same preset; the timing table is read in
// its csv form. A worker is killed or stopped from outside, in the middle of
// its work (it runs the holding fixture and says when it is held), and the
// job must end with every one of its processes gone.
//
// The launcher's settings for this machine come from the environment of
// the test only: the root permission of Open MPI, yielding when idle (more
// threads than cores), no single-copy shared memory (blocked system calls
// in containers), --oversubscribe and --bind-to none; in the sanitizer
// builds, suppressions for Open MPI's own leaks and threads
// (tests/mpi_lsan.supp, tests/mpi_tsan.supp).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/run/run.h"
#include "host/scale/scale_output.h"
#include "tests/in_process_program.h"
#include "tests/png_files.h"
#include "tests/promises.h"
#include "tests/run_program.h"

#ifndef SPRINDAVAL_PROGRAM
#error "SPRINDAVAL_PROGRAM must name the plain program"
#endif
#ifndef SPRINDAVAL_MPI_PROGRAM
#error "SPRINDAVAL_MPI_PROGRAM must name the MPI program"
#endif
#ifndef SPRINDAVAL_TRANSPORT_CHECK
#error "SPRINDAVAL_TRANSPORT_CHECK must name tests/mpi_transport_check"
#endif
#ifndef FIXTURE_WRONG_PIXEL_MODULE
#error "FIXTURE_WRONG_PIXEL_MODULE must name tests/fixture_wrong_pixel_module"
#endif
#ifndef FIXTURE_HELD_MODULE
#error "FIXTURE_HELD_MODULE must name tests/fixture_held_module"
#endif
#ifndef SPRINDAVAL_MPIEXEC
#define SPRINDAVAL_MPIEXEC ""
#endif
#if !defined(SPRINDAVAL_LSAN_SUPPRESSIONS) || !defined(SPRINDAVAL_TSAN_SUPPRESSIONS)
#error "SPRINDAVAL_LSAN_SUPPRESSIONS and SPRINDAVAL_TSAN_SUPPRESSIONS must name tests/mpi_lsan.supp and mpi_tsan.supp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test's own folder.
class TempDir : public testing_support::TempDir {
 public:
  TempDir() : testing_support::TempDir("sprindaval-mpi") {}
};

using testing_support::ReadText;
using testing_support::WriteText;

using Job = testing_support::ProgramResult;

// Runs `args` (a launcher's command line) through the tests' runner, with
// the launcher's settings and `env` in its environment; `action` sees
// standard error as it grows and returns true once it has acted. A job
// still running after `deadline` (a minute unless given) is killed with its
// process group and fails the test.
Job RunJob(const std::vector<std::string>& args, std::chrono::seconds deadline,
           const std::function<bool(const std::string& err)>& action = {},
           const std::map<std::string, std::string>& env = {}) {
  testing_support::ProgramRun run;
  run.args = args;
  run.deadline = deadline;
  if (getuid() == 0) {
    run.env["OMPI_ALLOW_RUN_AS_ROOT"] = "1";
    run.env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1";
  }
  run.env["OMPI_MCA_mpi_yield_when_idle"] = "1";
  run.env["OMPI_MCA_btl_vader_single_copy_mechanism"] = "none";
  run.env["NO_COLOR"] = "1";
  for (const auto& [key, value] : env) run.env[key] = value;
  // The sanitizer builds: what Open MPI does on its own is not this
  // program's to answer for.
  const auto extend = [&run](const char* name, const std::string& more) {
    const char* now = getenv(name);
    run.env[name] = (now != nullptr && *now != '\0' ? std::string(now) + ":" : std::string()) + more;
  };
  extend("ASAN_OPTIONS", "fast_unwind_on_malloc=0");
  extend("LSAN_OPTIONS", "suppressions=" SPRINDAVAL_LSAN_SUPPRESSIONS);
  extend("TSAN_OPTIONS", "suppressions=" SPRINDAVAL_TSAN_SUPPRESSIONS);
  if (action) run.act = [&action](pid_t, const std::string& err) { return action(err); };
  return testing_support::RunProgram(run);
}
// The plain program, in-process (tests/in_process_program.h): its local
// renders and its scale command need no launcher.
Job RunPlain(const std::vector<std::string>& words) {
  testing_support::ProgramRun run;
  run.args = {SPRINDAVAL_PROGRAM};
  run.args.insert(run.args.end(), words.begin(), words.end());
  run.env["NO_COLOR"] = "1";
  return testing_support::RunInProcess(run);
}
Job RunJob(const std::vector<std::string>& args, const std::function<bool(const std::string& err)>& action = {},
           const std::map<std::string, std::string>& env = {}) {
  return RunJob(args, std::chrono::seconds(60), action, env);
}

using testing_support::kEndsWithin;

// The job ended within what the README promises after the action (its
// --timeout plus kEndsWithin); the time it took is printed.
void ExpectEndedInTime(const Job& job, std::chrono::seconds timeout, const std::string& what) {
  testing_support::ExpectEndedWithinPromise(job.afterAct, timeout, what + ", from the action");
}

// The processes whose command line holds `marker` (a job's unique output
// path), with the rank the launcher gave them; rank -1 for others.
struct JobProcess {
  pid_t pid;
  int rank;
  char state;
};

std::vector<JobProcess> FindJobProcesses(const std::string& marker) {
  std::vector<JobProcess> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = readdir(proc)) {
    const std::string name = e->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string cmdline = ReadText("/proc/" + name + "/cmdline");
    if (cmdline.find(marker) == std::string::npos || cmdline.find("sprindaval-mpi") == std::string::npos) continue;
    const std::string stat = ReadText("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    if (state == 'Z') continue;
    int rank = -1;
    const std::string environ = ReadText("/proc/" + name + "/environ");
    std::istringstream vars(environ);
    for (std::string var; std::getline(vars, var, '\0');)
      if (var.rfind("OMPI_COMM_WORLD_RANK=", 0) == 0) rank = std::stoi(var.substr(21));
    found.push_back({static_cast<pid_t>(std::stoi(name)), rank, state});
  }
  closedir(proc);
  return found;
}

// Signals the process of `rank` in the job marked `marker`; false if none.
bool SignalRank(const std::string& marker, int rank, int signal) {
  for (const JobProcess& p : FindJobProcesses(marker))
    if (p.rank == rank && p.state != 'T') return kill(p.pid, signal) == 0;
  return false;
}

// The parent of `pid` (for a rank: the launcher), 0 if not known.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

// The marker the holding fixture (tests/fixture_held_module.cpp) writes
// once a worker rank's band is held: from then on that rank cannot finish.
constexpr const char* kHeld = "fixture: held after";

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> Launch(int ranks) {
  return {SPRINDAVAL_MPIEXEC, "--oversubscribe", "--bind-to", "none", "-np", std::to_string(ranks)};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<DWORD> Pixels(const fs::path& file) {
  const testing_support::DecodedPng png = testing_support::DecodePngFile(file);
  EXPECT_TRUE(png.ok) << file << ": " << png.error;
  EXPECT_EQ(png.width, 1250);
  EXPECT_EQ(png.height, 750);
  return png.pixels;
}

// One csv row of the timing table: kind,node,index,tag,seconds.
struct Row {
  std::string kind;
  int node;
  std::string index;
};

std::vector<Row> TimingRows(const std::string& csv) {
  std::vector<Row> rows;
  std::istringstream lines(csv);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    for (std::string cell; std::getline(fields, cell, ',');) cells.push_back(cell);
    if (cells.size() < 5) continue;
    rows.push_back({cells[0], std::stoi(cells[1]), cells[2]});
  }
  return rows;
}

std::string Describe(const Job& job) {
  return "exit " + std::to_string(job.code) + (job.hung ? " (deadline passed)" : "") + "\n--- stdout\n" + job.out +
         "\n--- stderr\n" + job.err;
}

class MpiE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(SPRINDAVAL_MPIEXEC).empty() || access(SPRINDAVAL_MPIEXEC, X_OK) != 0)
      GTEST_SKIP() << "mpirun is missing (Debian: openmpi-bin); the MPI program is not tried";
  }

  // Every process of the job marked `marker` is gone within what the
  // README promises once the job has ended (and, should one be left, it is
  // killed so that it cannot outlive the test).
  void ExpectNoProcessLeft(const std::string& marker) {
    const auto until = std::chrono::steady_clock::now() + kEndsWithin;
    std::vector<JobProcess> left = FindJobProcesses(marker);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
      left = FindJobProcesses(marker);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the job are left " << kEndsWithin.count() << " s after it ended";
    for (const JobProcess& p : left) kill(p.pid, SIGKILL);
  }

  // The plain program's local render of `preset`.
  const std::vector<DWORD>& LocalImage(const std::string& preset) {
    static std::map<std::string, std::vector<DWORD>> cache;
    auto [it, fresh] = cache.try_emplace(preset);
    if (fresh) {
      const fs::path file = dir.path / ("local-" + preset + ".png");
      const Job local = RunPlain({"render", "--preset", preset, "-o", file.string(), "--quiet"});
      EXPECT_EQ(local.code, 0) << Describe(local);
      it->second = Pixels(file);
      fs::remove(file);
    }
    return it->second;
  }

  TempDir dir;
};

TEST_F(MpiE2eTest, TransportKeepsEachSendersMessagesWholeAndInOrder) {
  const Job job = RunJob(Launch(4) + std::vector<std::string>{SPRINDAVAL_TRANSPORT_CHECK});
  EXPECT_EQ(job.code, 0) << Describe(job);
  EXPECT_NE(job.out.find("transport checks passed"), std::string::npos) << Describe(job);
}

TEST_F(MpiE2eTest, MasterAndThreeWorkersWithTheirOwnBandCountsMatchTheLocalRender) {
  // One launch, four programs: the master, then workers with 2, 1 and 4 bands.
  const std::string out = (dir.path / "nodes.png").string();
  const std::vector<std::string> render{SPRINDAVAL_MPI_PROGRAM, "render", "--preset", "2", "-o", out, "--timing", "csv",
                                        "--timeout", "20"};
  std::vector<std::string> args{SPRINDAVAL_MPIEXEC, "--oversubscribe", "--bind-to", "none"};
  const std::vector<std::vector<std::string>> own{{}, {"--bands", "2"}, {"--bands", "1"}, {"--bands", "4"}};
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (i > 0) args.push_back(":");
    args = args + std::vector<std::string>{"-np", "1"} + render + own[i];
  }
  const Job job = RunJob(args);
  ASSERT_EQ(job.code, 0) << Describe(job);
  EXPECT_TRUE(Pixels(out) == LocalImage("2")) << "the MPI render differs from the local one";

  const std::vector<Row> rows = TimingRows(job.out);
  const std::vector<std::pair<int, std::string>> bands{{1, "0"}, {1, "1"}, {2, "0"}, {3, "0"}, {3, "1"}, {3, "2"}, {3, "3"}};
  ASSERT_EQ(rows.size(), bands.size() + 3) << job.out;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    EXPECT_EQ(rows[i].kind, "band") << "row " << i;
    EXPECT_EQ(rows[i].node, bands[i].first) << "row " << i;
    EXPECT_EQ(rows[i].index, bands[i].second) << "row " << i;
  }
  for (int w = 1; w <= 3; ++w) {
    const Row& r = rows[bands.size() + static_cast<std::size_t>(w - 1)];
    EXPECT_EQ(r.kind, "elapsed") << "worker " << w;
    EXPECT_EQ(r.node, w) << "worker " << w;
  }
  ExpectNoProcessLeft(out);
}

TEST_F(MpiE2eTest, SixteenBandsAcrossTheWorkersComplete) {
  // Sixteen bands for fifteen stripes: the last band has no line at all.
  const std::string out = (dir.path / "sixteen.png").string();
  const Job job = RunJob(Launch(3) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "render", "--preset", "2", "--bands",
                                                              "8", "-o", out, "--timing", "csv", "--timeout", "20"});
  ASSERT_EQ(job.code, 0) << Describe(job);
  EXPECT_TRUE(Pixels(out) == LocalImage("2")) << "the MPI render differs from the local one";
  const std::vector<Row> rows = TimingRows(job.out);
  ASSERT_EQ(rows.size(), 18u) << job.out;
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.kind == "band"; }), 16);
  ExpectNoProcessLeft(out);
}

TEST_F(MpiE2eTest, WorkersWithoutBandCountsShareTheStripes) {
  // Each worker offers its machine's threads; the master gives out at most
  // the 15 stripes, so that every worker computes (on a machine with more
  // than five threads, the first alone would otherwise take every stripe).
  const std::string out = (dir.path / "shared.png").string();
  const Job job = RunJob(Launch(4) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "render", "--preset", "2", "-o", out,
                                                              "--timing", "csv", "--timeout", "20"});
  ASSERT_EQ(job.code, 0) << Describe(job);
  EXPECT_TRUE(Pixels(out) == LocalImage("2")) << "the MPI render differs from the local one";
  const std::vector<Row> rows = TimingRows(job.out);
  std::map<int, int> bands;
  for (const Row& r : rows)
    if (r.kind == "band") ++bands[r.node];
  const int each = host::HardwareThreads();
  int total = 0;
  for (int w = 1; w <= 3; ++w) {
    EXPECT_GE(bands[w], 1) << "worker " << w << "\n" << job.out;
    total += bands[w];
  }
  EXPECT_EQ(total, std::min(15, 3 * each)) << job.out;
  ExpectNoProcessLeft(out);
}

// --verify: rank 0 renders the image itself while the workers compute. A
// correct job passes; with rank 2 running a module that sends one wrong
// pixel (tests/fixture_wrong_pixel_module.cpp) the master names its node,
// band, stripe and pixel and the job ends with code 3, the image written.
TEST_F(MpiE2eTest, VerifyNamesTheWorkerOfAWrongPixelAndPassesACorrectJob) {
  const struct {
    const char* name;
    const char* rank2Module;  // null: the real one
    int code;
    const char* said;
  } rows[] = {
      {"correct", nullptr, 0, "--verify: all 15 stripes match the master's own render"},
      {"rank 2 sends a wrong pixel", FIXTURE_WRONG_PIXEL_MODULE, 3,
       "--verify: node 2 band 0, stripe 0 (lines 50\xE2\x80\x93" "99): first differing pixel x 7, y 50"},
  };
  for (const auto& row : rows) {
    const std::string out = (dir.path / "verified.png").string();
    const std::string report = (dir.path / "verified.html").string();
    const std::vector<std::string> render{"render", "--preset", "2", "--bands", "1", "-o", out, "--timeout", "20", "--verify",
                                          "--report", report};
    std::vector<std::string> args{SPRINDAVAL_MPIEXEC, "--oversubscribe", "--bind-to", "none", "-np", "2", SPRINDAVAL_MPI_PROGRAM};
    args = args + render + std::vector<std::string>{":", "-np", "1", SPRINDAVAL_MPI_PROGRAM};
    if (row.rank2Module != nullptr) args = args + std::vector<std::string>{"--module", row.rank2Module};
    args = args + render + std::vector<std::string>{":", "-np", "1", SPRINDAVAL_MPI_PROGRAM} + render;
    const Job job = RunJob(args, 60s);
    EXPECT_EQ(job.code, row.code) << row.name << "\n" << Describe(job);
    EXPECT_NE(job.err.find(row.said), std::string::npos) << row.name << "\n" << Describe(job);
    EXPECT_EQ(Count(job.err, "--verify: node "), row.code == 0 ? 0u : 1u) << row.name << "\n" << Describe(job);
    EXPECT_TRUE(fs::exists(out)) << row.name;
    // The report names every rank's host (all four on this one) and marks
    // the differing stripe.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string html = ReadText(report);
    EXPECT_NE(html.find("<th>rank hosts</th><td>" + std::string(host) + ": ranks 0\xE2\x80\x93" "3</td>"), std::string::npos)
        << row.name;
    EXPECT_EQ(Count(html, "<rect class=\"bar differs\""), row.code == 0 ? 0u : 1u) << row.name;
    ExpectNoProcessLeft(out);
  }
}

TEST_F(MpiE2eTest, AWorkerBoundToACoreIsNamedOnceWithTheFix) {
  // For two ranks mpirun binds each to a core unless told otherwise: the
  // worker then offers the bands of its core alone, and the master says so.
  if (host::HardwareThreads() < 2) GTEST_SKIP() << "needs two CPUs: a rank bound to the only one is not limited";
  struct Case {
    const char* bind;
    bool note;
  };
  for (const Case& c : {Case{"core", true}, Case{"none", false}}) {
    const std::string out = (dir.path / "bound.png").string();
    const Job job = RunJob({SPRINDAVAL_MPIEXEC, "--oversubscribe", "--bind-to", c.bind, "-np", "2", SPRINDAVAL_MPI_PROGRAM,
                            "render", "-q", "--preset", "2", "-o", out, "--timing", "csv", "--timeout", "20"});
    ASSERT_EQ(job.code, 0) << c.bind << "\n" << Describe(job);
    std::smatch m;
    const bool noted = std::regex_search(
        job.err, m,
        std::regex("worker node 1 is bound to ([0-9]+) of the [0-9]+ CPUs its launcher has: for more, start mpirun with "
                   "--bind-to none, or with --map-by node:PE=N for N CPUs a rank\\n"));
    EXPECT_EQ(noted, c.note) << c.bind << "\n" << Describe(job);
    EXPECT_EQ(Count(job.err, "is bound to"), c.note ? 1u : 0u) << c.bind << "\n" << Describe(job);
    if (noted) {
      const std::vector<Row> rows = TimingRows(job.out);
      EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](const Row& r) { return r.kind == "band"; }), std::stoi(m[1].str()))
          << "the worker offers its bound CPUs\n" << job.out;
    }
    ExpectNoProcessLeft(out);
    fs::remove(out);
  }
}

// Four ranks with one band each, worker 2 (rank 2) running the holding
// fixture, so that it is still at work when the test acts on it. Where the
// test waits for a timeout it is 5 s: the healthy ranks of a loaded machine
// never fall silent that long before the action.
std::vector<std::string> WithHeldWorker2(const std::vector<std::string>& render) {
  std::vector<std::string> args{SPRINDAVAL_MPIEXEC, "--oversubscribe", "--bind-to", "none", "-np", "2", SPRINDAVAL_MPI_PROGRAM};
  args = args + render + std::vector<std::string>{":", "-np", "1", SPRINDAVAL_MPI_PROGRAM, "--module", FIXTURE_HELD_MODULE};
  args = args + render + std::vector<std::string>{":", "-np", "1", SPRINDAVAL_MPI_PROGRAM};
  return args + render;
}

TEST_F(MpiE2eTest, KilledWorkerEndsTheJobAndTheMasterNamesIt) {
  const std::string out = (dir.path / "killed.png").string();
  bool killed = false;
  const Job job = RunJob(WithHeldWorker2({"render", "--preset", "1", "--bands", "1", "-o", out, "--timeout", "20"}),
                         [&](const std::string& err) {
                           if (err.find(kHeld) == std::string::npos) return false;
                           killed = SignalRank(out, 2, SIGKILL);
                           return true;
                         });
  ASSERT_TRUE(killed) << "worker 2 was not found running\n" << Describe(job);
  EXPECT_FALSE(job.hung) << Describe(job);
  EXPECT_NE(job.code, 0) << Describe(job);
  ExpectEndedInTime(job, 20s, "killed worker");
  // Who names the dead worker, each way the README's row for a worker that
  // dies allows: the master's roll call; the master held inside its MPI
  // library after the dead worker's connection broke, naming the band that
  // never came; or, where Open MPI's TCP layer ends the master first (a
  // heavily loaded machine), the launcher alone. Each names node 2 (rank
  // 2) and no other.
  struct Naming {
    const char* who;
    const char* text;
    const char* then;  // must follow `text`
  };
  static const Naming kNamings[] = {
      {"the master's roll call", "the launcher is ending the job; no word from node 2 for ", " s: it died or is stopped"},
      {"the master held in its MPI library", "the launcher is ending the job; this node's MPI library has not returned for ",
       "so no worker can be heard; bands whose final stripe never came: node 2 band 0"},
      {"the launcher", "process rank 2 with PID ", ""},
  };
  const char* namedBy = nullptr;
  for (const Naming& n : kNamings) {
    const std::size_t at = job.err.find(n.text);
    if (at != std::string::npos && job.err.find(n.then, at) != std::string::npos) {
      namedBy = n.who;
      break;
    }
  }
  EXPECT_NE(namedBy, nullptr) << "nothing names node 2 as the README says\n" << Describe(job);
  if (namedBy != nullptr) std::printf("killed worker: named by %s\n", namedBy);
  // The others, still at work or done, are heard from: never blamed.
  EXPECT_EQ(job.err.find("no word from nodes "), std::string::npos) << Describe(job);
  ExpectNoProcessLeft(out);
  EXPECT_TRUE(dir.Entries().empty()) << "no image and no temporary file may be left";
}

TEST_F(MpiE2eTest, StoppedWorkerTripsTheMastersTimeoutNamingItsBands) {
  const std::string out = (dir.path / "stopped.png").string();
  bool stopped = false;
  const Job job = RunJob(WithHeldWorker2({"render", "--preset", "1", "--bands", "1", "-o", out, "--timeout", "5"}),
                         [&](const std::string& err) {
                           if (err.find(kHeld) == std::string::npos) return false;
                           stopped = SignalRank(out, 2, SIGSTOP);
                           return true;
                         });
  ASSERT_TRUE(stopped) << "worker 2 was not found running\n" << Describe(job);
  EXPECT_FALSE(job.hung) << Describe(job);
  EXPECT_EQ(job.code, 1) << Describe(job);
  ExpectEndedInTime(job, 5s, "stopped worker");
  EXPECT_NE(job.err.find("no message from the worker nodes for 5 s; bands whose final stripe never came: node 2 band 0"),
            std::string::npos)
      << Describe(job);
  EXPECT_NE(job.err.find("worker node 2 did not answer the end of the job"), std::string::npos) << Describe(job);
  ExpectNoProcessLeft(out);
  EXPECT_TRUE(dir.Entries().empty()) << "no image and no temporary file may be left";
}

TEST_F(MpiE2eTest, WorkersEndThemselvesWhenTheMasterFallsSilent) {
  // The master stopped mid-run (worker 2 still held): its keepalives stop,
  // every worker ends itself after --timeout, and the launcher then ends
  // the stopped master.
  const std::string out = (dir.path / "silent.png").string();
  bool stopped = false;
  const Job job = RunJob(WithHeldWorker2({"render", "--preset", "1", "--bands", "1", "-o", out, "--timeout", "5"}),
                         [&](const std::string& err) {
                           if (err.find(kHeld) == std::string::npos) return false;
                           stopped = SignalRank(out, 0, SIGSTOP);
                           return true;
                         });
  ASSERT_TRUE(stopped) << "the master was not found running\n" << Describe(job);
  EXPECT_FALSE(job.hung) << Describe(job);
  EXPECT_NE(job.code, 0) << Describe(job);
  ExpectEndedInTime(job, 5s, "stopped master");
  EXPECT_NE(job.err.find("no word from the master for 5 s"), std::string::npos) << Describe(job);
  ExpectNoProcessLeft(out);
  EXPECT_TRUE(dir.Entries().empty()) << "no image and no temporary file may be left";
}

TEST_F(MpiE2eTest, SignalledLauncherStopsEveryRankWithoutAFile) {
  // Every worker holds; the signal reaches every rank, from the terminal or
  // passed on by the launcher.
  for (const int signal : {SIGINT, SIGTERM}) {
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    const std::string out = (dir.path / ("signalled-" + name + ".png")).string();
    WriteText(out, "the image before");
    pid_t launcher = 0;
    const Job job = RunJob(Launch(3) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "--module", FIXTURE_HELD_MODULE, "render",
                                                                "--bands", "1", "-o", out, "--timeout", "20"},
                           [&](const std::string& err) {
                             if (Count(err, kHeld) < 2) return false;
                             for (const JobProcess& p : FindJobProcesses(out))
                               if (p.rank >= 0) launcher = ParentOf(p.pid);
                             // Ctrl-C reaches the terminal's whole process group; kill
                             // and timeout send SIGTERM to the launcher alone.
                             return launcher > 1 && kill(signal == SIGINT ? -launcher : launcher, signal) == 0;
                           });
    EXPECT_FALSE(job.hung) << name << "\n" << Describe(job);
    EXPECT_NE(job.code, 0) << name << "\n" << Describe(job);
    ExpectEndedInTime(job, 20s, name);
    EXPECT_EQ(Count(job.err, "sprindaval-mpi: "), 1u) << name << ": the master's one line\n" << Describe(job);
    ExpectNoProcessLeft(out);
    EXPECT_EQ(ReadText(out), "the image before") << name;
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"signalled-" + name + ".png"}) << name;
    fs::remove(out);
  }
}

TEST_F(MpiE2eTest, ThePngGoesToTheLaunchersRedirectedOutput) {
  // The test reads the launcher's standard output through a pipe: no
  // terminal, although every rank's own output is one the launcher made.
  const Job job = RunJob(Launch(3) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "render", "--preset", "2", "-q", "-o", "-",
                                                              "--timeout", "20"});
  ASSERT_EQ(job.code, 0) << Describe(job);
  const fs::path file = dir.path / "from-stdout.png";
  WriteText(file, job.out);
  EXPECT_TRUE(Pixels(file) == LocalImage("2")) << "the PNG on standard output differs from the local render";
  fs::remove(file);
}

TEST_F(MpiE2eTest, OneRankWorldIsAnErrorAndAUsageErrorIsSaidOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    std::string message;
    std::size_t times;
  };
  const std::string out = (dir.path / "x.png").string();
  const std::vector<Case> cases{
      {"no launcher", {SPRINDAVAL_MPI_PROGRAM, "render", "-o", out}, 2, "a world of one rank: run it under mpirun with at least 2 ranks", 1},
      {"one rank", Launch(1) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "render", "-o", out}, 2,
       "a world of one rank: run it under mpirun with at least 2 ranks", 1},
      {"unknown option on three ranks", Launch(3) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "render", "--frobnicate"},
       2, "--frobnicate", 1},
      {"missing module on three ranks",
       Launch(3) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "--module", "/nonexistent/Sprindaval.so", "render", "-o", out},
       1, "cannot load the module", 1},
      {"start-up limit not a number on three ranks",
       Launch(3) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "render", "--start-timeout", "nan", "-o", out}, 2,
       "--start-timeout", 1},
      {"an empty value after '=' on three ranks",
       Launch(3) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "render", "--start-timeout=", "5", "-o", out}, 2,
       "--start-timeout: '' is not a number of seconds", 1},
  };
  for (const Case& c : cases) {
    const Job job = RunJob(c.args);
    EXPECT_EQ(job.code, c.code) << c.name << "\n" << Describe(job);
    std::size_t times = 0;
    for (std::size_t at = job.err.find(c.message); at != std::string::npos; at = job.err.find(c.message, at + 1)) ++times;
    EXPECT_EQ(times, c.times) << c.name << ": '" << c.message << "'\n" << Describe(job);
    EXPECT_TRUE(dir.Entries().empty()) << c.name;
  }
}

TEST_F(MpiE2eTest, HelpNamesOnlyWhatTheProgramHas) {
  // No info or presets command, and --repeat as the one value it takes.
  const Job top = RunJob({SPRINDAVAL_MPI_PROGRAM, "--help"});
  ASSERT_EQ(top.code, 0) << Describe(top);
  EXPECT_NE(top.out.find("the image was written (or help, version)\n"), std::string::npos) << top.out;
  EXPECT_EQ(top.out.find("presets"), std::string::npos) << top.out;
  const Job render = RunJob({SPRINDAVAL_MPI_PROGRAM, "render", "--help"});
  ASSERT_EQ(render.code, 0) << Describe(render);
  EXPECT_NE(render.out.find("Only 1 here: the worker ranks serve one render per job"), std::string::npos) << render.out;
  EXPECT_EQ(render.out.find("print the minimum, median"), std::string::npos) << render.out;
}

// The README's recipe for a sweep over ranks: one job a point, each job's
// --timing json in a file, the files put together (and compared) by the
// plain program's scale command.
TEST_F(MpiE2eTest, JobsTimingJsonMergesIntoOneScaleResult) {
  std::vector<std::string> files;
  for (const int ranks : {2, 3}) {
    const std::string out = (dir.path / ("job" + std::to_string(ranks) + ".png")).string();
    const Job job = RunJob(Launch(ranks) + std::vector<std::string>{SPRINDAVAL_MPI_PROGRAM, "render", "-q", "--preset", "2", "--bands",
                                                                     "2", "-o", out, "--timing", "json", "--timeout", "20"});
    ASSERT_EQ(job.code, 0) << Describe(job);
    ExpectNoProcessLeft(out);
    files.push_back((dir.path / ("job" + std::to_string(ranks) + ".json")).string());
    WriteText(files.back(), job.out);
  }
  const Job merged = RunPlain({"scale", "--merge", files[0], files[1], "--timing", "json"});
  ASSERT_EQ(merged.code, 0) << Describe(merged);
  host::ScaleResult result;
  std::string error;
  ASSERT_TRUE(host::ReadScaleJson(merged.out, "merged", &result, &error)) << error << "\n" << merged.out;
  ASSERT_EQ(result.points.size(), 2u) << merged.out;
  for (std::size_t i = 0; i < 2; ++i) {
    const host::ScalePoint& p = result.points[i];
    EXPECT_EQ(p.run, "mpi");
    EXPECT_EQ(p.preset, 2);
    EXPECT_EQ(p.nodeBands, std::vector<int>(i + 1, 2)) << "job " << i;
    EXPECT_EQ(p.seconds.size(), 1u);
    EXPECT_EQ(p.pixels, 1250 * 750);
  }
  EXPECT_GE(result.machine.hardwareThreads, 1);
  const Job compared = RunPlain({"scale", "--merge", files[0], files[1], "--compare", files[0]});
  ASSERT_EQ(compared.code, 0) << Describe(compared);
  EXPECT_NE(compared.out.find("points: 1 same, 1 only here\n"), std::string::npos) << compared.out;
}

}  // namespace
