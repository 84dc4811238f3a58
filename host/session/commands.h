// The program's commands, apart from option parsing (host/cli/main.cpp). Each
// writes its results to `out`, notes and the one-line failure message to
// `err`, and returns the exit code: 0 success, 1 failure, 2 usage, 3 a
// stripe that --verify found different, 128 + signal when
// stopped by one (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP; 130 for a stop
// that came another way).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/module/module.h"
#include "host/run/run.h"
#include "host/base/stop_signals.h"
#include "host/output/timing_table.h"

namespace host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// --verify: the image was written, but a stripe a worker sent differs from
// the master's own render of it.
inline constexpr int kExitMismatch = 3;

struct RenderOptions {
  std::optional<std::string> module;      // --module
  std::optional<std::string> presetText;  // --preset, as typed (UTF-8)
  std::optional<std::string> output;      // -o; "-" for standard output
  // For "-o -": whether the bytes would reach a terminal (then refused);
  // unset: whether standard output is one.
  std::optional<bool> standardOutputIsTerminal;
  int parts = 0;                          // local: 0 = DefaultLocalParts(threads)
  int threads = 0;                        // local: 0 = hardware threads
  std::vector<DWORD> nodeBands;           // node run: bands per worker node; empty = local run
  bool bandsAreOffers = false;            // node run: nodeBands are offers, spread over the stripes
  std::chrono::milliseconds timeout{30000};
  bool quiet = false;
  bool progressWithoutTerminal = false;  // --progress: draw the progress line even when standard error is no terminal
  bool noProgress = false;               // --no-progress: never draw it
  TimingFormat timing = TimingFormat::kTable;
  bool timingDetail = false;             // local: every part, not the sums per thread
  std::optional<std::string> report;     // --report: the HTML report of the (median) run
  std::optional<std::string> trace;      // --trace: its Trace Event Format file
  int repeat = 1;                        // --repeat: renders in one process; the image is written once
  // --verify (node runs): the master renders the image itself as well and
  // compares every stripe that arrives with its own; a stripe that differs
  // is named and the run ends with kExitMismatch.
  bool verify = false;
  std::vector<std::string> commandLine;  // as typed, for the report
  std::string program = "sprindaval";  // starts every message line
  // Called with the exit code once the render command has written all its
  // output, before it gives back the run's memory and threads (the program
  // ends the process there: returning them one by one, with the page-table
  // flushes on every core that comes with it, costs milliseconds at the end
  // of a run that takes tens). If it returns, the command cleans up.
  std::function<void(int)> whenDone;
};

// How a render makes its image once the module is loaded and the output can
// be written: the local and in-process node runs of RunRenderCommand below,
// or a run whose worker nodes are other processes. `mode` is read after the
// run, so the run may fill it in.
struct RenderRunner {
  std::string mode;            // the PNG's "Mode" text and the timing table's mode
  std::string kind = "local";  // the JSON summary's "run": "local", "nodes" or "mpi"
  std::string painter;         // what paints the lines ("part", "band"), for the unpainted-lines failure
  int encodeThreads = 1;       // threads the PNG encoder takes: as many as the run had
  int poolThreads = 0;         // local runs: threads started before the module loads (0: none)
  // In-process node runs: each worker node's band threads, started before
  // the module loads (empty: the nodes start their own).
  std::vector<int> nodePoolThreads;
  std::vector<std::string> nodeHosts;  // the host of each node by id (MPI: of each rank), for the report; empty: this one
  std::function<RunOutcome(const CModule&, const CByteArray& presetBytes, RunContext&)> run;
};

// The default output file: named after the preset the text selects.
std::string DefaultOutputName(const std::optional<std::string>& presetText);

int RunRenderCommand(const RenderOptions& options, const std::atomic<bool>* interrupt, std::ostream& out,
                     std::ostream& err);
// The same with the run supplied by the caller (options.parts, .threads and
// .nodeBands are not looked at).
int RunRenderCommand(const RenderOptions& options, const RenderRunner& runner, const std::atomic<bool>* interrupt,
                     std::ostream& out, std::ostream& err);
int RunInfoCommand(const std::optional<std::string>& module, std::ostream& out, std::ostream& err);
int RunPresetsCommand(std::ostream& out);

}  // namespace host
