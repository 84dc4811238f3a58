// The program's commands, apart from option parsing (host/main.cpp). Each
// writes its results to `out`, notes and the one-line failure message to
// `err`, and returns the exit code: 0 success, 1 failure, 130 interrupted.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/timing_table.h"

namespace host {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

struct RenderOptions {
  std::optional<std::string> module;      // --module
  std::optional<std::string> presetText;  // --preset, as typed (UTF-8)
  std::optional<std::string> output;      // -o; "-" for standard output
  int parts = 0;                          // local: 0 = DefaultLocalParts(threads)
  int threads = 0;                        // local: 0 = hardware threads
  std::vector<DWORD> nodeBands;           // node run: bands per worker node; empty = local run
  std::chrono::milliseconds timeout{30000};
  bool quiet = false;
  TimingFormat timing = TimingFormat::kTable;
  bool timingDetail = false;              // local: every part, not the sums per thread
  // Called with the exit code once the render command has written all its
  // output, before it gives back the run's memory and threads (the program
  // ends the process there: returning them one by one, with the page-table
  // flushes on every core that comes with it, costs milliseconds at the end
  // of a run that takes tens). If it returns, the command cleans up.
  std::function<void(int)> whenDone;
};

// The default output file: named after the preset the text selects.
std::string DefaultOutputName(const std::optional<std::string>& presetText);

int RunRenderCommand(const RenderOptions& options, const std::atomic<bool>* interrupt, std::ostream& out,
                     std::ostream& err);
int RunInfoCommand(const std::optional<std::string>& module, std::ostream& out, std::ostream& err);
int RunPresetsCommand(std::ostream& out);

// Installs the SIGINT handler for the life of the object: the first Ctrl-C
// sets the flag (the run stops cleanly), a second one ends the program.
class CInterruptGuard {
 public:
  CInterruptGuard();
  ~CInterruptGuard();
  CInterruptGuard(const CInterruptGuard&) = delete;
  CInterruptGuard& operator=(const CInterruptGuard&) = delete;
  const std::atomic<bool>* Flag() const;
};

}  // namespace host
