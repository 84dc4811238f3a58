// What the run's record, the HTML report and the trace cost, beside the
// render they describe.
//
//   Render/<run>          the render itself: RunLocal on 15 threads (150
//                         parts), or in-process worker nodes (2,1 bands and
//                         8 nodes of 5 bands), the recorder fed as always
//   Report/<run>/<file>   the report of one such run, from its record to
//                         the file: BuildRunView, FormatReport with the
//                         run's own PNG, Open and Commit of a file in /tmp,
//                         a new one or one replaced (a rename over an
//                         existing file, which ext4 follows by starting the
//                         new file's write-back)
//   Trace/<run>/<file>    the same for the trace
//   ReportText/<run>, TraceText/<run>: the same without the file
//   RecorderEvents/<run>  the events one such run feeds its recorder (the
//                         parts' or stripes' starts and ends, every line
//                         painted, every progress message), replayed on one
//                         thread into a fresh recorder
//
// The recorder cannot be left out of a render (the progress line and the
// timing table read it), so its cost is measured as the events of one run;
// the report and the trace are built only when asked for (--report,
// --trace), after the render. bench/report_cost.py runs this with
// repetitions and prints the medians as ratios to the render.
//   report_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/base/image.h"
#include "host/module/module.h"
#include "host/output/output_file.h"
#include "host/output/png_output.h"
#include "host/output/report_writer.h"
#include "host/run/run.h"
#include "host/record/run_recorder.h"
#include "host/output/run_view.h"
#include "host/output/trace_writer.h"

#ifndef SPRINDAVAL_MODULE_PATH
#error "SPRINDAVAL_MODULE_PATH must name the built module"
#endif

namespace {

constexpr int kThreads = 15;

const host::CModule& Module() {
  static const std::unique_ptr<host::CModule> module = [] {
    std::string error;
    auto m = host::CModule::Load(SPRINDAVAL_MODULE_PATH, &error);
    if (!m) {
      std::fprintf(stderr, "report_bench: %s\n", error.c_str());
      std::exit(1);
    }
    return m;
  }();
  return *module;
}

enum class Run { kLocal15, kNodes21, kNodes8x5 };

const char* Name(Run run) {
  switch (run) {
    case Run::kLocal15: return "local15";
    case Run::kNodes21: return "nodes2,1";
    case Run::kNodes8x5: return "nodes8x5";
  }
  return "?";
}

// One render into `image`, its events into `recorder`.
bool RenderOnce(Run run, host::CHostImage& image, host::CRunRecorder& recorder) {
  host::RunContext ctx;
  ctx.image = &image;
  ctx.recorder = &recorder;
  host::RunOutcome outcome;
  const CByteArray preset;  // the default view
  if (run == Run::kLocal15) {
    host::LocalRunOptions options;
    options.threads = kThreads;
    options.parts = host::DefaultLocalParts(kThreads, 750);
    outcome = host::RunLocal(Module(), preset, options, ctx);
  } else {
    const std::vector<DWORD> bands = run == Run::kNodes21 ? std::vector<DWORD>{2, 1} : std::vector<DWORD>(8, 5);
    outcome = host::RunInProcessNodes(Module(), preset, bands, ctx);
  }
  return outcome.status == host::RunStatus::kOk;
}

// A recorded run with its PNG, made once per kind of run.
struct Recorded {
  host::CRunRecorder recorder;
  host::RunFigures figures;
};

const Recorded& RecordedRun(Run run) {
  static Recorded runs[3];
  Recorded& r = runs[static_cast<int>(run)];
  if (!r.figures.image.empty()) return r;
  host::CHostImage image;
  host::CPngStreamEncoder encoder(image, host::DefaultPngSettings(kThreads));
  if (!RenderOnce(run, image, r.recorder)) {
    std::fprintf(stderr, "report_bench: the %s render failed\n", Name(run));
    std::exit(1);
  }
  std::string error;
  const std::vector<BYTE> png = encoder.Finish({{"Software", "report_bench"}}, &error).Join();
  r.figures.image.assign(png.begin(), png.end());
  r.figures.mode = Name(run);
  r.figures.view = "the default view";
  r.figures.kernel = "bench";
  r.figures.width = image.Width();
  r.figures.height = image.Height();
  r.figures.renderSeconds = 0.010;
  return r;
}

std::string Target(const char* what) {
  return (std::filesystem::temp_directory_path() / ("report_bench." + std::to_string(getpid()) + "." + what)).string();
}

void BM_Render(benchmark::State& state, Run run) {
  for (auto _ : state) {
    host::CHostImage image;
    host::CRunRecorder recorder;
    if (!RenderOnce(run, image, recorder)) state.SkipWithError("the render failed");
  }
}

// replace: the file is there from the iteration before (what a repeated
// command does); otherwise it is removed, untimed, before each iteration.
template <typename Format>
void WriteView(benchmark::State& state, Run run, const char* what, bool replace, Format format) {
  const Recorded& r = RecordedRun(run);
  const std::string path = Target(what);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!replace) {
      state.PauseTiming();
      std::filesystem::remove(path);
      state.ResumeTiming();
    }
    std::string error;
    auto file = host::COutputFile::Open(path, &error);
    if (!file) {
      state.SkipWithError(error.c_str());
      break;
    }
    const host::RunView view = host::BuildRunView(r.recorder);
    const std::string text = format(view, r.figures);
    bytes = text.size();
    host::CFilePieces pieces;
    pieces.Add(std::vector<BYTE>(text.begin(), text.end()));
    if (!file->Commit(pieces, &error)) state.SkipWithError(error.c_str());
  }
  std::filesystem::remove(path);
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The trace of one render.
std::string OneRenderTrace(const host::RunView& view, const host::RunFigures& figures) {
  return host::FormatTrace({view}, 0, figures);
}

void BM_Report(benchmark::State& state, Run run, bool replace) { WriteView(state, run, "html", replace, host::FormatReport); }
void BM_Trace(benchmark::State& state, Run run, bool replace) { WriteView(state, run, "json", replace, OneRenderTrace); }

// The text alone, without the file.
template <typename Format>
void FormatView(benchmark::State& state, Run run, Format format) {
  const Recorded& r = RecordedRun(run);
  for (auto _ : state) {
    const host::RunView view = host::BuildRunView(r.recorder);
    std::string text = format(view, r.figures);
    benchmark::DoNotOptimize(text);
  }
}

void BM_ReportText(benchmark::State& state, Run run) { FormatView(state, run, host::FormatReport); }
void BM_TraceText(benchmark::State& state, Run run) { FormatView(state, run, OneRenderTrace); }

// The events of one recorded run, in the order of their times, replayed.
void BM_RecorderEvents(benchmark::State& state, Run run) {
  const Recorded& r = RecordedRun(run);
  const host::CRunRecorder& seen = r.recorder;
  for (auto _ : state) {
    host::CRunRecorder recorder;
    if (run == Run::kLocal15) {
      recorder.BeginLocal(static_cast<int>(seen.Parts().size()), seen.Threads());
      for (std::size_t k = 0; k < seen.Parts().size(); ++k) {
        const auto& part = seen.Parts()[k];
        recorder.PartStarted(static_cast<int>(k), part.thread);
        for (int line = part.lines.first; line >= 0 && line <= part.lines.last; ++line) host::CRunRecorder::LinePainted(line);
        recorder.PartFinished(static_cast<int>(k));
      }
    } else {
      std::vector<std::pair<WORD, DWORD>> nodes;
      for (const auto& n : seen.Nodes()) nodes.emplace_back(n.id, n.bands);
      recorder.Dispatched(nodes, seen.StripeLines(), r.figures.height);
      for (const auto& s : seen.Stripes()) {
        // A worker sends one progress message a line.
        for (int line = s.lines.first; line >= 0 && line <= s.lines.last; ++line)
          recorder.ProgressArrived(s.node, s.index, 50);
        recorder.StripeArrived(s.node, s.index, static_cast<DWORD>(s.band), static_cast<DWORD>(s.chunk), s.last);
        for (int line = s.lines.first; line >= 0 && line <= s.lines.last; ++line) host::CRunRecorder::LinePainted(line);
        recorder.StripeDelivered();
      }
      for (const auto& n : seen.Nodes()) {
        recorder.ElapsedArrived(n.id, n.elapsed);
        recorder.NodeDone(n.id);
      }
    }
    recorder.End();
    benchmark::DoNotOptimize(recorder);
  }
}

void Register() {
  for (Run run : {Run::kLocal15, Run::kNodes21, Run::kNodes8x5}) {
    const std::string name = Name(run);
    benchmark::RegisterBenchmark(("Render/" + name).c_str(), BM_Render, run)->Unit(benchmark::kMillisecond)->UseRealTime();
    for (bool replace : {false, true}) {
      const std::string file = replace ? "/replace" : "/new";
      benchmark::RegisterBenchmark(("Report/" + name + file).c_str(), BM_Report, run, replace)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
      benchmark::RegisterBenchmark(("Trace/" + name + file).c_str(), BM_Trace, run, replace)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
    benchmark::RegisterBenchmark(("ReportText/" + name).c_str(), BM_ReportText, run)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("TraceText/" + name).c_str(), BM_TraceText, run)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark(("RecorderEvents/" + name).c_str(), BM_RecorderEvents, run)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
