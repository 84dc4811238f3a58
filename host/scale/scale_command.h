// `sprindaval scale`: a sweep of renders over thread counts (and in-process
// node layouts) in one process with the module loaded once, its statistics
// (host/scale_stats.h), the table, CSV or JSON on `out` and the HTML report
// (host/scale_output.h, host/scale_report.h); or, with merge files, the same
// outputs of results read from files instead of a sweep. Exit codes as in
// host/commands.h.
//
// Each point: one warm-up render, then `repeat` renders, every one with an
// image of its own and no encoding (the render time is that of the render
// command: from the job's set-up to the last part, or the last band's
// result). A local point runs on a pool of its thread count with the
// default parts for it (host/run.h); a node point of N nodes is the render
// command's --nodes N. The plugin objects are kept over the sweep, as a host
// that stays up keeps them. A progress line on standard error (a terminal
// only, as the render's) names the point and the render.
#pragma once

#include <atomic>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/output/timing_table.h"
#include "platform/types.h"

namespace host {

// A node point: what each in-process worker node offers or takes, as the
// render command's --nodes gives it (host/cli/cli_options.h).
struct ScaleNodeLayout {
  std::vector<DWORD> bands;
  bool bandsAreOffers = false;
};

struct ScaleOptions {
  std::optional<std::string> module;   // --module
  std::vector<int> presets{0};         // rows of the preset table, 8 the whole figure
  std::vector<int> threads;            // local points; empty: 1, 2, 4, ... and the hardware threads
  std::vector<ScaleNodeLayout> nodes;  // in-process node points; empty: none
  int repeat = 5;                      // renders a point after the warm-up
  TimingFormat timing = TimingFormat::kTable;
  std::optional<std::string> report;   // --report FILE.html
  std::optional<std::string> compare;  // --compare FILE.json
  std::vector<std::string> merge;      // --merge FILE...: no sweep
  bool quiet = false;                  // no progress line
  bool progressWithoutTerminal = false;
  bool noProgress = false;
};

// The default thread counts: powers of two below the hardware threads, then
// the hardware threads (15: 1, 2, 4, 8, 15).
std::vector<int> DefaultThreadCounts(int hardwareThreads);

int RunScaleCommand(const ScaleOptions& options, const std::atomic<bool>* interrupt, std::ostream& out, std::ostream& err);

}  // namespace host
