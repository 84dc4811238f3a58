/*
 * Times repeated renders for each combination of preset and thread count or node layout, or
 * gathers such points from result files. Both ways fill one ScaleResult, which the comparison, the
 * report and the timing output then read. The comparison file is read and the report file opened
 * before the first render, so a bad path fails before the long work. A render that fails or is
 * stopped ends the whole command, and the points measured so far are dropped.
 */
#include "host/scale/scale_command.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>

#include "host/session/commands.h"
#include "host/base/machine_facts.h"
#include "host/output/output_file.h"
#include "host/base/status.h"
#include "host/run/run.h"
#include "host/scale/scale_output.h"
#include "host/scale/scale_report.h"
#include "host/base/stop_signals.h"
#include "host/base/text_escape.h"
#include "host/module/module_kernel.h"
#include "host/run/work_pool.h"
#include "platform/wide_string.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kProgram = "sprindaval";

// Returns the exit code so that a caller can report and leave in one statement.
int Fail(CStatus& status, const std::string& message) {
  status.Message(message);
  return kExitFailure;
}

// One point still to be measured. `threads` also selects the kind: above 0 the point is local and
// nodeBands is not looked at, otherwise nodeBands gives one entry a node.
struct PointPlan {
  int preset = 0;
  int threads = 0;              // local; 0 for a node point
  std::vector<DWORD> nodeBands; // node point: what each node offers
  bool bandsAreOffers = false;
};

std::string PlanName(const PointPlan& p) {
  if (p.threads > 0) return "preset " + std::to_string(p.preset) + ", " + std::to_string(p.threads) + (p.threads == 1 ? " thread" : " threads");
  return "preset " + std::to_string(p.preset) + ", " + std::to_string(p.nodeBands.size()) + " nodes";
}

// A stop is kept apart from a failure because the command answers it with another message and exit
// code.
enum class RenderEnd { kOk, kFailed, kStopped };

// One render of a point; its time in *seconds, its layout in *point.
RenderEnd RenderOnce(const CModule& module, const PointPlan& plan, CWorkPool* pool, CPluginSlot& slot,
                     const std::atomic<bool>* interrupt, ScalePoint* point, double* seconds, std::string* error) {
  // An empty *error is what marks success further down, so text left by an earlier call has to go
  // first.
  error->clear();
  const CByteArray presetBytes = platform::ToUtf16LeBytes(platform::Utf8ToUtf16(std::to_string(plan.preset)));
  CHostImage image;
  RunContext ctx;
  ctx.image = &image;
  ctx.plugin = &slot;
  ctx.interrupt = interrupt;
  ctx.bandsAreOffers = plan.bandsAreOffers;
  ctx.pool = pool;
  const auto start = Clock::now();
  const RunOutcome outcome = plan.threads > 0 ? RunLocal(module, presetBytes, {0, plan.threads}, ctx)
                                              : RunInProcessNodes(module, presetBytes, plan.nodeBands, ctx);
  // partsDone, when the run set it, ends the measured time, which leaves out whatever the run does
  // after its last part. A default time_point means it was not set, and the clock is read here
  // instead.
  const auto end = outcome.partsDone != Clock::time_point{} ? outcome.partsDone : Clock::now();
  // The flag is tested as well as the status: a render that completed or failed while a stop was
  // requested counts as stopped, and neither its time nor its error is used.
  if (outcome.status == RunStatus::kInterrupted || (interrupt != nullptr && interrupt->load())) return RenderEnd::kStopped;
  // A run that did not fail must also have opened its image and painted every line, or its time
  // would stand for an incomplete render.
  if (outcome.status == RunStatus::kFailed) *error = outcome.error;
  else if (!image.Begun()) *error = "the plugin never opened the image (BeginImage)";
  else if (const auto unpainted = image.UnpaintedRanges(); !unpainted.empty())
    *error = "the run ended with lines that nothing painted: " + DescribeRanges(unpainted);
  if (!error->empty()) {
    *error = PlanName(plan) + ": " + *error;
    return RenderEnd::kFailed;
  }
  *seconds = std::chrono::duration<double>(end - start).count();
  // The cast comes before the multiplication so that the product is formed in long long and a
  // large image does not overflow int.
  point->pixels = static_cast<long long>(image.Width()) * image.Height();
  // The layout is taken from the outcome, not from the plan, so the point shows what the run
  // reports it used. Each render of the point overwrites it, the warm-up included.
  if (plan.threads > 0) {
    point->threads = outcome.threads;
    point->parts = outcome.parts;
  } else {
    point->run = "nodes";
    point->nodeBands.assign(outcome.nodeBands.begin(), outcome.nodeBands.end());
  }
  return RenderEnd::kOk;
}

bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + EscapeForTerminal(path, 200) + ": " + std::strerror(errno);
    return false;
  }
  text->assign(std::istreambuf_iterator<char>(in), {});
  // To the stream iterators a read error looks like the end of the file; only bad() tells a
  // truncated text from a whole one.
  if (in.bad()) {
    *error = "cannot read " + EscapeForTerminal(path, 200);
    return false;
  }
  return true;
}

bool ReadResultFile(const std::string& path, ScaleResult* result, std::string* error) {
  std::string text;
  return ReadFile(path, &text, error) && ReadScaleJson(text, EscapeForTerminal(path, 200), result, error);
}

}  // namespace

// Doubles while strictly below `hardware`, so a power of two is not listed twice: 8 gives 1, 2, 4,
// 8 and 12 gives 1, 2, 4, 8, 12. For 0 or less the loop adds nothing and the result is the single
// count 1.
std::vector<int> DefaultThreadCounts(int hardware) {
  std::vector<int> counts;
  for (int n = 1; n < hardware; n *= 2) counts.push_back(n);
  counts.push_back(std::max(hardware, 1));
  return counts;
}

int RunScaleCommand(const ScaleOptions& o, const std::atomic<bool>* interrupt, std::ostream& out, std::ostream& err) {
  // The line "[3/10] preset 1, 4 threads: render 2 of 5" where the render
  // command draws its progress line, and every message.
  CStatus status(err, kProgram, MakeProgressDisplay(o.quiet || o.noProgress, o.progressWithoutTerminal));
  std::string error;
  ScaleResult result;
  std::optional<ScaleComparison> comparison;
  if (o.compare) {
    comparison.emplace();
    comparison->baseName = *o.compare;
    if (!ReadResultFile(*o.compare, &comparison->base, &error)) return Fail(status, error);
  }
  std::unique_ptr<COutputFile> reportFile;
  // Opened now but filled only by the Commit at the end.
  if (o.report && !(reportFile = COutputFile::Open(*o.report, &error))) return Fail(status, error);

  if (!o.merge.empty()) {
    for (const std::string& path : o.merge) {
      ScaleResult one;
      if (!ReadResultFile(path, &one, &error)) return Fail(status, error);
      // The machine facts come from the first file alone; the test works because `sources` is
      // still empty until the line below.
      if (result.sources.empty()) result.machine = one.machine;
      result.sources.push_back(path);
      MergePoints(result.points, one.points);
    }
  } else {
    const auto module = LoadFoundModule(o.module, &error);
    if (!module) return Fail(status, error);
    const int hardware = HardwareThreads();
    std::vector<PointPlan> plans;
    for (const int preset : o.presets) {
      // Two presets with threads 1 and 4 and one node layout make 2 x (2 + 1) = 6 plans, each
      // preset's local points ahead of its node points.
      for (const int t : o.threads.empty() ? DefaultThreadCounts(hardware) : o.threads) plans.push_back({preset, t, {}, false});
      for (const ScaleNodeLayout& n : o.nodes) plans.push_back({preset, 0, n.bands, n.bandsAreOffers});
    }
    // A repeat of 0 or less still gives one timed render, so no point is left without a time.
    result.repeat = std::max(o.repeat, 1);
    result.warmups = 1;
    // One slot serves every render of the sweep. It is declared after the module and therefore
    // destroyed before it.
    CPluginSlot slot;
    const CMachineWatch watch(ModuleKernelName(module->Path()), hardware, SPRINDAVAL_VERSION);
    for (std::size_t i = 0; i < plans.size(); ++i) {
      const PointPlan& plan = plans[i];
      // Made once a point, outside the timed part, so starting threads does not count and the
      // warm-up and timed renders share them. It is joined at the end of the iteration, before the
      // next point's pool exists. A node point passes a null pool.
      std::unique_ptr<CWorkPool> pool;
      if (plan.threads > 0) pool = std::make_unique<CWorkPool>(plan.threads);
      ScalePoint point;
      point.preset = plan.preset;
      // Negative n are warm-ups: with 1 warm-up and a repeat of 5, n runs from -1 to 4, which is
      // six renders and five recorded times.
      for (int n = -result.warmups; n < result.repeat; ++n) {
        const std::string at = "[" + std::to_string(i + 1) + "/" + std::to_string(plans.size()) + "] " + PlanName(plan) + ": ";
        status.SetLabel(at + (n < 0 ? std::string("warm-up") : "render " + std::to_string(n + 1) + " of " + std::to_string(result.repeat)));
        double seconds = 0;
        const RenderEnd end = RenderOnce(*module, plan, pool.get(), slot, interrupt, &point, &seconds, &error);
        // Returns ahead of the Commit and the timing output, so neither is produced.
        if (end == RenderEnd::kStopped) {
          status.SetLabel("");
          status.Message(std::string(StoppedText()) + "; no result written");
          return StoppedExitCode();
        }
        if (end == RenderEnd::kFailed) {
          status.SetLabel("");
          return Fail(status, error);
        }
        if (n >= 0) point.seconds.push_back(seconds);
      }
      result.points.push_back(std::move(point));
    }
    status.SetLabel("");
    status.EndProgress();
    // The watch was made before the first render and is finished after the last, so it spans the
    // whole sweep.
    result.machine = watch.Finish();
  }

  // Runs for merged results as well as for a sweep, since both have filled result.points by now.
  if (comparison) comparison->points = Compare(result.points, comparison->base.points);
  const ScaleComparison* cmp = comparison ? &*comparison : nullptr;
  if (reportFile) {
    const std::string page = FormatScaleReport(result, cmp);
    // The report is committed before anything goes to `out`, so a failed commit leaves no timing
    // output behind.
    if (!reportFile->Commit(std::vector<BYTE>(page.begin(), page.end()), &error)) return Fail(status, error);
  }
  switch (o.timing) {
    case TimingFormat::kTable:
      out << FormatScaleTable(result, cmp);
      break;
    case TimingFormat::kCsv:
      out << FormatScaleCsv(result);
      break;
    case TimingFormat::kJson:
      out << FormatScaleJson(result, cmp);
      break;
  }
  return kExitOk;
}

}  // namespace host
