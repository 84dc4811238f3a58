#include "host/session/render_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <ostream>

#include "host/base/machine_facts.h"
#include "host/base/text_escape.h"
#include "host/module/module_kernel.h"
#include "host/output/image_encoder.h"
#include "host/output/output_clash.h"
#include "host/output/output_file.h"
#include "host/output/report_writer.h"
#include "host/output/run_figures.h"
#include "host/output/trace_writer.h"
#include "host/run/work_pool.h"
#include "host/session/presets.h"
#include "platform/spin_wait.h"
#include "platform/wide_string.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "2026-12-24 12:50:11 UTC".
std::string UtcDateText() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc) > 0 ? text : "";
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}


}  // namespace

struct CRenderSession::State {
  State(const RenderOptions& options, const RenderRunner& r, const std::atomic<bool>* stop, CStatus& st, std::ostream& o2)
      : o(options), runner(r), interrupt(stop), status(st), out(o2) {}

  const RenderOptions& o;
  const RenderRunner& runner;
  const std::atomic<bool>* interrupt;
  CStatus& status;
  std::ostream& out;

  // Prepare.
  std::unique_ptr<CWorkPool> pool;
  // In-process node runs: the master's thread and every node's message
  // thread hand out and collect the work while the band threads wait, so
  // they keep CPUs of the count the band threads may spin on; the band
  // threads start with the session only if they may (host/run/run.h,
  // ServeWorkerNode).
  std::optional<platform::CCpuClaim> messageThreads;
  std::vector<std::unique_ptr<CWorkPool>> nodePools;
  std::optional<PresetReading> reading;
  CByteArray presetBytes;
  std::unique_ptr<CModule> module;
  std::string outputPath;
  std::unique_ptr<COutputFile> output, reportFile, traceFile;
  RunFigures figures;
  // The machine's facts and load around the renders, for the JSON summary.
  std::optional<CMachineWatch> machine;

  Clock::time_point start{}, loaded{};  // the load stage, for the first render's record
  int differing = -1;                   // --verify, after Publish

  // Render, one entry a render.
  std::vector<CRunRecorder> recorders;
  std::vector<RunOutcome> outcomes;
  std::vector<double> renderTimes, encodeTimes;
  CFilePieces image;  // the last render's file

  // A local run's threads start with the session, while the module loads
  // and the job is set up; after the parts they encode the image. So do an
  // in-process node run's band threads, where they may spin until the work
  // order comes.
  void StartThreads() {
    if (runner.poolThreads > 0) pool = std::make_unique<CWorkPool>(runner.poolThreads);
    const std::vector<int>& bands = runner.nodePoolThreads;
    messageThreads.emplace(bands.empty() ? 0 : static_cast<int>(bands.size()) + 1);
    long bandThreads = 0;
    for (int threads : bands) bandThreads += threads;
    if (!bands.empty() && BandPoolFits(static_cast<int>(std::min<long>(bandThreads, 1 << 20))))
      for (int threads : bands) nodePools.push_back(std::make_unique<CWorkPool>(threads));
  }

  bool Fail(const std::string& message) {
    status.Message(message);
    return false;
  }

  bool Interrupted() const { return interrupt != nullptr && interrupt->load(); }

  Result Stopped() {
    EndProgress();
    status.Message(std::string(StoppedText()) + "; no image written");
    return Result::kStopped;
  }

  // Takes the progress line away for good, before a failure or the figures.
  void EndProgress() {
    status.SetLabel("");
    status.EndProgress();
  }

  // The report of render `shown` and the trace of renders 0 .. count - 1;
  // false (told) when one cannot be written. `written`: what the failure
  // message adds ("the image was written to PATH"), empty when no image was.
  bool WriteViews(std::size_t shown, std::size_t count, const std::string& written = "") {
    if (!reportFile && !traceFile) return true;
    std::vector<RunView> views;
    for (std::size_t k = 0; k < count && k < recorders.size(); ++k) views.push_back(BuildRunView(recorders[k]));
    const RunView& view = views[shown];
    std::string why;
    const auto commit = [&](COutputFile& file, const std::string& text) {
      return file.Commit(CFilePieces(text), &why) || Fail(why + (written.empty() ? "" : " (" + written + ")"));
    };
    if (reportFile && !commit(*reportFile, FormatReport(view, figures))) return false;
    if (traceFile && !commit(*traceFile, FormatTrace(views, shown, figures))) return false;
    return true;
  }

  // What the run left undone that makes it a failure, or nothing.
  std::string FailureOf(const RunOutcome& outcome, const CHostImage& picture) const {
    if (outcome.status == RunStatus::kFailed) return outcome.error;
    if (!picture.Begun()) return "the plugin never opened the image (BeginImage)";
    if (const auto unpainted = picture.UnpaintedRanges(); !unpainted.empty())
      return "the run ended with lines that no " + runner.painter + " painted: " + DescribeRanges(unpainted);
    return {};
  }

  std::vector<ImageText> Texts() const {
    return {
        {"Software", "sprindaval " SPRINDAVAL_VERSION},
        {"Preset", ValidUtf8(o.presetText.value_or(""))},
        {"View", figures.view},
        {"Iteration limit", std::to_string(figures.iterationLimit)},
        {"Mode", runner.mode},
    };
  }

  // The render shown: the one with the median render time.
  int MedianRender() const {
    std::vector<int> order(renderTimes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
      return renderTimes[static_cast<std::size_t>(a)] < renderTimes[static_cast<std::size_t>(b)];
    });
    return order[(order.size() - 1) / 2];
  }

  // Minimum, median and maximum of the stages each render has; load and
  // write happen once (in the summary line).
  std::string RepeatLines() const {
    std::string text = std::to_string(renderTimes.size()) + " renders:\n";
    const auto stage = [&text](const char* name, const StageSpread& p) {
      char line[160];
      std::snprintf(line, sizeof line, "%-7s min %8.1f ms  median %8.1f ms  max %8.1f ms\n", name, p.min * 1000.0,
                    p.median * 1000.0, p.max * 1000.0);
      text += line;
    };
    stage("render", figures.render);
    stage("encode", figures.encode);
    return text;
  }
};

CRenderSession::CRenderSession(const RenderOptions& options, const RenderRunner& runner,
                               const std::atomic<bool>* interrupt, CStatus& status, std::ostream& out)
    : m_state(std::make_unique<State>(options, runner, interrupt, status, out)) {}

CRenderSession::~CRenderSession() = default;

int CRenderSession::Renders() const { return std::max(m_state->o.repeat, 1); }

bool CRenderSession::Prepare() {
  State& s = *m_state;
  const auto start = Clock::now();
  s.start = start;
  // Before the threads start: the process's own CPU time, which the watch
  // reads, takes a third of a millisecond to add up while threads spin.
  s.machine.emplace("", HardwareThreads(), SPRINDAVAL_VERSION);
  s.StartThreads();
  const std::string typed = s.o.presetText.value_or("");
  const std::u16string text = platform::Utf8ToUtf16(typed);
  s.reading = ReadPresetText(text, typed);
  if (s.reading->note) s.status.Message(*s.reading->note);
  s.presetBytes = platform::ToUtf16LeBytes(text);

  s.outputPath = s.o.output.value_or(DefaultOutputName(s.o.presetText));
  std::vector<NamedOutput> outputs{{"--output", s.outputPath}};
  if (s.o.report) outputs.push_back({"--report", *s.o.report});
  if (s.o.trace) outputs.push_back({"--trace", *s.o.trace});
  if (const auto same = SameFileOutputs(outputs)) return s.Fail(*same);

  std::string error;
  if (!(s.module = LoadFoundModule(s.o.module, &error))) return s.Fail(error);
  if (!(s.output = COutputFile::Open(s.outputPath, &error, s.o.standardOutputIsTerminal))) return s.Fail(error);
  RunFigures& f = s.figures;
  s.loaded = Clock::now();
  f.loadSeconds = SecondsBetween(start, s.loaded);
  if (s.o.report && !(s.reportFile = COutputFile::Open(*s.o.report, &error))) return s.Fail(error);
  if (s.o.trace && !(s.traceFile = COutputFile::Open(*s.o.trace, &error))) return s.Fail(error);
  for (const COutputFile* file : {s.output.get(), s.reportFile.get(), s.traceFile.get()})
    if (file != nullptr)
      if (const auto note = file->InPlaceNote()) s.status.Message(*note);

  f.presetText = s.o.presetText;
  f.view = DescribeView(*s.reading->preset);
  f.iterationLimit = s.reading->preset->maxIter;
  f.run = s.runner.kind;
  f.kernel = ModuleKernelName(s.module->Path());
  f.repeats = Renders();
  f.output = s.output->IsStandardOutput() ? "-" : s.outputPath;
  f.date = UtcDateText();
  f.version = SPRINDAVAL_VERSION;
  f.hostName = HostName();
  f.commandLine = s.o.commandLine;
  f.nodeHosts = s.runner.nodeHosts;
  f.verify = s.o.verify;
  s.recorders.resize(static_cast<std::size_t>(Renders()));
  s.outcomes.resize(static_cast<std::size_t>(Renders()));
  s.machine->SetKernel(f.kernel);
  return true;
}

CRenderSession::Result CRenderSession::Render(int run) {
  State& s = *m_state;
  RunFigures& f = s.figures;
  if (Renders() > 1) s.status.SetLabel("render " + std::to_string(run + 1) + "/" + std::to_string(Renders()));
  CHostImage picture;
  // In a local run every pool thread that finds no part left encodes the
  // blocks of rows already painted, so most of the encoding is done in the
  // render's tail.
  const std::unique_ptr<CImageEncoder> encoder = ImageFormatFor(s.outputPath).make(picture, s.runner.encodeThreads);
  CRunRecorder& recorder = s.recorders[static_cast<std::size_t>(run)];
  RunContext ctx;
  ctx.image = &picture;
  ctx.status = &s.status;
  ctx.interrupt = s.interrupt;
  ctx.timeout = s.o.timeout;
  ctx.bandsAreOffers = s.o.bandsAreOffers;
  ctx.verify = s.o.verify;
  ctx.pool = s.pool.get();
  for (const auto& p : s.nodePools) ctx.nodePools.push_back(p.get());
  ctx.messageThreadsClaimed = true;  // by StartThreads (messageThreads)
  ctx.recorder = &recorder;
  ctx.afterParts = [&encoder](const std::function<bool()>& partsRunning) { encoder->EncodePainted(partsRunning); };
  const auto renderStart = Clock::now();
  const RunOutcome outcome = s.runner.run(*s.module, s.presetBytes, ctx);
  // After the last render no job comes: the spinning threads would only
  // take CPUs from the encoding, the write and the exit.
  if (run == Renders() - 1) {
    if (s.pool) s.pool->Rest();
    for (const auto& p : s.nodePools) p->Rest();
  }
  // The render ends with its last part (local) or its last band's result.
  const auto renderEnd = outcome.partsDone != Clock::time_point{} ? outcome.partsDone : Clock::now();
  if (run == 0) recorder.MarkPhase("load", s.start, s.loaded);
  recorder.MarkPhase("render", renderStart, renderEnd);
  s.status.EndProgress();
  if (outcome.status == RunStatus::kInterrupted || s.Interrupted()) return s.Stopped();

  const double renderSeconds = SecondsBetween(renderStart, renderEnd);
  f.mode = s.runner.mode;
  f.renderSeconds = renderSeconds;
  f.width = picture.Width();
  f.height = picture.Height();
  f.shownRun = run;
  if (const std::string failure = s.FailureOf(outcome, picture); !failure.empty()) {
    // A failed run's report and trace are still written (no image).
    s.EndProgress();
    f.failed = true;
    f.error = failure;
    s.WriteViews(static_cast<std::size_t>(run), static_cast<std::size_t>(run) + 1);
    s.Fail(failure);
    return Result::kFailed;
  }
  if (const int stray = picture.StrayLines(); stray > 0 && run == 0)
    s.status.Message("ignored " + std::to_string(stray) + " line" + (stray == 1 ? "" : "s") + " outside the image");

  std::string error;
  s.image = encoder->Finish(s.Texts(), &error);
  if (s.image.Empty()) {
    s.EndProgress();
    s.Fail(error);
    return Result::kFailed;
  }
  // What the encoding added after the render's end.
  s.encodeTimes.push_back(SecondsBetween(renderEnd, Clock::now()));
  recorder.MarkPhase("encode", renderEnd, Clock::now());
  // The last render's pixels are read no more: their pages go back while
  // the file is written, not one by one in the process's exit.
  if (run == Renders() - 1) picture.GiveBackAside();
  s.renderTimes.push_back(renderSeconds);
  s.outcomes[static_cast<std::size_t>(run)] = outcome;
  if (s.Interrupted()) return s.Stopped();
  return Result::kDone;
}

bool CRenderSession::Publish() {
  State& s = *m_state;
  RunFigures& f = s.figures;
  s.EndProgress();
  std::string error;
  const auto writeStart = Clock::now();
  if (!s.output->Commit(s.image, &error)) return s.Fail(error);
  f.writeSeconds = SecondsBetween(writeStart, Clock::now());
  // The image is written once, after the last render: on that render's axis.
  s.recorders.back().MarkPhase("write", writeStart, Clock::now());

  const int shown = s.MedianRender();
  const RunOutcome& outcome = s.outcomes[static_cast<std::size_t>(shown)];
  f.shownRun = shown;
  f.renderSeconds = s.renderTimes[static_cast<std::size_t>(shown)];
  f.encodeSeconds = s.encodeTimes[static_cast<std::size_t>(shown)];
  f.threads = outcome.threads;
  f.parts = outcome.parts;
  f.nodeBands = outcome.nodeBands;
  f.everyRenderSeconds = s.renderTimes;
  f.everyEncodeSeconds = s.encodeTimes;
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return StageSpread{v.front(), v[(v.size() - 1) / 2], v.back()};
  };
  f.render = spread(s.renderTimes);
  f.encode = spread(s.encodeTimes);
  f.machine = s.machine->Finish();
  f.bytes = s.image.Size();
  if (s.reportFile) f.image = s.image.Join();
  const std::string written =
      "the image was written to " + (s.output->IsStandardOutput() ? std::string("standard output") : s.outputPath);
  if (!s.WriteViews(static_cast<std::size_t>(shown), s.recorders.size(), written)) return false;

  const std::string table = FormatTimingTable(outcome.rows, s.o.timing, s.runner.mode, s.o.timingDetail, outcome.threads, &f);
  // With the image on standard output the table goes to standard error.
  if (s.output->SharesStandardOutput())
    s.status.Print(table);
  else
    s.out << table;
  if (!s.o.quiet) {
    char line[200];
    std::snprintf(line, sizeof line, "load %.1f ms, render %.1f ms, encode %.1f ms, write %.1f ms; %zu bytes to %s\n",
                  f.loadSeconds * 1000.0, f.renderSeconds * 1000.0, f.encodeSeconds * 1000.0, f.writeSeconds * 1000.0,
                  f.bytes, s.output->IsStandardOutput() ? "standard output" : s.outputPath.c_str());
    s.status.Print(line);
  }
  if (Renders() > 1 && !s.o.quiet) s.status.Print(s.RepeatLines());
  // --verify: every stripe that differs from the master's own render, in
  // every render, then the verdict.
  if (s.o.verify) {
    int differ = 0, checked = 0;
    for (int run = 0; run < Renders(); ++run) {
      if (s.outcomes[static_cast<std::size_t>(run)].mismatches < 0) continue;
      const RunView view = BuildRunView(s.recorders[static_cast<std::size_t>(run)]);
      const std::string which = Renders() > 1 ? "render " + std::to_string(run + 1) + ", " : "";
      for (const std::string& m : view.mismatches) s.status.Message("--verify: " + which + m);
      differ += static_cast<int>(view.mismatches.size());
      checked += view.stripesChecked;
    }
    if (differ > 0)
      s.status.Message("--verify: " + std::to_string(differ) + " of " + std::to_string(checked) +
                       " stripes differ from the master's own render");
    else if (!s.o.quiet)
      s.status.Message("--verify: all " + std::to_string(checked) + " stripes match the master's own render");
    s.differing = differ;
  }
  return true;
}

int CRenderSession::StripesDiffering() const { return m_state->differing; }

}  // namespace host
