#include "host/session/commands.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <set>

#include "fractal/escape_kernels.h"
#include "host/module/elf_file.h"
#include "host/output/output_clash.h"
#include "host/output/output_file.h"
#include "host/output/png_output.h"
#include "host/session/presets.h"
#include "host/output/report_writer.h"
#include "host/output/trace_writer.h"
#include "host/run/run.h"
#include "host/base/text_escape.h"
#include "host/run/work_pool.h"
#include "platform/spin_wait.h"
#include "platform/wide_string.h"
#include "plugin/version_block.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

int Fail(std::ostream& err, const std::string& message, const std::string& program = "sprindaval") {
  err << program << ": " << message << "\n";
  return kExitFailure;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// "1 part", "2 parts".
std::string Counted(int n, const char* thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

std::string LocalModeText(int parts, int threads) {
  return "local, " + Counted(parts, "part") + " on " + Counted(threads, "thread");
}

std::string NodeModeText(const std::vector<DWORD>& nodeBands) {
  std::string bands;
  for (DWORD b : nodeBands) bands += (bands.empty() ? "" : ",") + std::to_string(b);
  return "nodes " + bands + " (bands per in-process worker node)";
}

// A services object for the commands that only look at the plugin.
class CQuietHost final : public CPluginHost {
 public:
  void SendToNodes(WORD, const CByteArray&) override {}
  void ReportCalcTimes(const CCalcReportArray&) override {}
  void ReportElapsed(double) override {}
  void SendToMaster(const CByteArray&) override {}
  BOOL BeginImage(const CStringW&, int, int, DWORD) override { return FALSE; }
  BOOL PutLine(int, int, const DWORD*) override { return FALSE; }
  void ReportProgress(int, int) override {}
  void NotifyNodeSetup(DWORD) override {}
  void NotifyJobSetup() override {}
  void NotifyJobReady() override {}
  void EndImage() override {}
};

// The escape kernel the module computes with: the module chooses it on its
// first line, from the CPU alone, by the same rule.
std::string ActiveKernelName() { return fractal::ActiveEscapeKernel().pszName; }

}  // namespace

std::unique_ptr<CModule> LoadModule(const std::optional<std::string>& option, std::string* error) {
  const std::optional<std::string> path = FindModule(CurrentModuleSearch(option), error);
  if (!path) return nullptr;
  return CModule::Load(*path, error);
}

std::string DefaultOutputName(const std::optional<std::string>& presetText) {
  const std::string typed = presetText.value_or("");
  const PresetReading reading = ReadPresetText(platform::Utf8ToUtf16(typed), typed);
  if (reading.preset->number < 0) return "sprindaval-whole.png";
  return "sprindaval-" + std::to_string(reading.preset->number) + ".png";
}

int RunRenderCommand(const RenderOptions& o, const std::atomic<bool>* interrupt, std::ostream& out, std::ostream& err) {
  const int hardware = HardwareThreads();
  const int poolThreads = o.threads > 0 ? o.threads : hardware;
  const int parts = o.parts > 0 ? o.parts : DefaultLocalParts(poolThreads);
  const int threads = std::min(poolThreads, parts);
  if (o.nodeBands.empty() && poolThreads > parts)
    err << o.program << ": " << Counted(poolThreads, "thread") << " for " << Counted(parts, "part") << ": " << parts
        << " take parts, the other " << poolThreads - parts << " only encode\n";
  RenderRunner runner;
  runner.mode = o.nodeBands.empty() ? LocalModeText(parts, threads) : NodeModeText(o.nodeBands);
  // The encoder takes as many threads as the run had (all hardware threads
  // in node mode, where the workers' threads are the run's).
  runner.encodeThreads = o.nodeBands.empty() ? poolThreads : hardware;
  if (o.nodeBands.empty()) {
    runner.painter = "part";
    // With fewer parts than threads the pool's other threads only encode.
    runner.poolThreads = poolThreads;
    runner.run = [parts, threads](const CModule& module, const CByteArray& presetBytes, RunContext& ctx) {
      return RunLocal(module, presetBytes, {parts, threads}, ctx);
    };
  } else {
    runner.kind = "nodes";
    runner.painter = "band";
    for (DWORD b : o.nodeBands) runner.nodePoolThreads.push_back(static_cast<int>(b));
    // The mode names the bands the nodes took once the master has given
    // them out.
    runner.run = [&o, &runner](const CModule& module, const CByteArray& presetBytes, RunContext& ctx) {
      RunOutcome outcome = RunInProcessNodes(module, presetBytes, o.nodeBands, ctx);
      if (!outcome.nodeBands.empty()) runner.mode = NodeModeText(outcome.nodeBands);
      return outcome;
    };
  }
  return RunRenderCommand(o, runner, interrupt, out, err);
}

int RunRenderCommand(const RenderOptions& o, const RenderRunner& runner, const std::atomic<bool>* interrupt,
                     std::ostream& out, std::ostream& err) {
  const std::string& program = o.program;
  const auto start = Clock::now();
  // A local run's threads start now, while the module loads and the job is
  // set up; after the parts they encode the image (see below).
  std::unique_ptr<CWorkPool> pool;
  if (runner.poolThreads > 0) pool = std::make_unique<CWorkPool>(runner.poolThreads);
  // In-process node runs: the master's thread and every node's message
  // thread hand out and collect the work while the band threads wait, so
  // they keep CPUs of the count the band threads may spin on; the band
  // threads start now only if they may (host/run/run.h, ServeWorkerNode).
  const platform::CCpuClaim messageThreads(runner.nodePoolThreads.empty() ? 0 : static_cast<int>(runner.nodePoolThreads.size()) + 1);
  std::vector<std::unique_ptr<CWorkPool>> nodePools;
  long bandThreads = 0;
  for (int threads : runner.nodePoolThreads) bandThreads += threads;
  if (!runner.nodePoolThreads.empty() && BandPoolFits(static_cast<int>(std::min<long>(bandThreads, 1 << 20))))
    for (int threads : runner.nodePoolThreads) nodePools.push_back(std::make_unique<CWorkPool>(threads));
  const std::string typed = o.presetText.value_or("");
  const std::u16string text = platform::Utf8ToUtf16(typed);
  const PresetReading reading = ReadPresetText(text, typed);
  if (reading.note) err << program << ": " << *reading.note << "\n";
  const CByteArray presetBytes = platform::ToUtf16LeBytes(text);

  const std::string outputPath = o.output.value_or(DefaultOutputName(o.presetText));
  std::vector<NamedOutput> outputs{{"--output", outputPath}};
  if (o.report) outputs.push_back({"--report", *o.report});
  if (o.trace) outputs.push_back({"--trace", *o.trace});
  if (const auto same = SameFileOutputs(outputs)) return Fail(err, *same, program);

  std::string error;
  const auto module = LoadModule(o.module, &error);
  if (!module) return Fail(err, error, program);
  const auto output = COutputFile::Open(outputPath, &error, o.standardOutputIsTerminal);
  if (!output) return Fail(err, error, program);
  const double loadSeconds = SecondsSince(start);

  std::unique_ptr<COutputFile> reportFile, traceFile;
  if (o.report && !(reportFile = COutputFile::Open(*o.report, &error))) return Fail(err, error, program);
  if (o.trace && !(traceFile = COutputFile::Open(*o.trace, &error))) return Fail(err, error, program);
  for (const COutputFile* file : {output.get(), reportFile.get(), traceFile.get()})
    if (file != nullptr)
      if (const auto note = file->InPlaceNote()) err << program << ": " << *note << "\n";
  RunFigures figures;
  figures.presetText = typed;
  figures.view = DescribeView(*reading.preset);
  figures.kernel = ActiveKernelName();
  figures.loadMs = loadSeconds * 1000.0;
  // Writes the report and the trace of one run; false (the message on
  // `err`) when one cannot be written.
  // `written`: what the failure message adds ("the image was written to
  // PATH"), empty when no image was.
  auto writeViews = [&](const CRunRecorder& recorder, const std::string& written = "") {
    if (!reportFile && !traceFile) return true;
    const RunView view = BuildRunView(recorder);
    std::string why;
    // The text is copied once, into the file's one piece.
    const auto commit = [&](COutputFile& file, const std::string& text) {
      CPngPieces bytes;
      bytes.Add(std::vector<BYTE>(text.begin(), text.end()));
      return file.Commit(bytes, &why) || (Fail(err, why + (written.empty() ? "" : " (" + written + ")"), program), false);
    };
    if (reportFile && !commit(*reportFile, FormatReport(view, figures))) return false;
    if (traceFile && !commit(*traceFile, FormatTrace(view, figures))) return false;
    return true;
  };

  // One render after the other, each with an image, an encoder and a
  // record of its own; the last one's PNG is written.
  const int repeats = std::max(o.repeat, 1);
  std::vector<CRunRecorder> recorders(static_cast<std::size_t>(repeats));
  std::vector<RunOutcome> outcomes(static_cast<std::size_t>(repeats));
  std::vector<double> renderTimes, encodeTimes;
  CPngPieces png;
  // The machine's facts and load around the renders, for the JSON summary.
  const CMachineWatch machine(ActiveKernelName(), HardwareThreads(), SPRINDAVAL_VERSION);
  auto display = MakeProgressDisplay(o.quiet || o.noProgress, o.progressWithoutTerminal);
  CProgressTicker ticker(*display);
  const std::string& mode = runner.mode;
  std::set<std::string> notesShown;
  // Takes the progress line away before a message, or before the figures.
  const auto endProgress = [&ticker] {
    ticker.SetLabel("");
    ticker.Clear();
  };
  for (int run = 0; run < repeats; ++run) {
    if (repeats > 1) {
      ticker.SetLabel("render " + std::to_string(run + 1) + "/" + std::to_string(repeats));
      ticker.Tick(ProgressSnapshot{});
    }
    CHostImage image;
    // The encoder takes the local run's threads (all hardware threads in
    // node mode, where the workers' threads are the run's). In a local run
    // every pool thread that finds no part left encodes the blocks of rows
    // already painted, so most of the encoding is done in the render's tail.
    CPngStreamEncoder encoder(image, DefaultPngSettings(runner.encodeThreads));
    CRunRecorder& recorder = recorders[static_cast<std::size_t>(run)];
    RunContext ctx;
    ctx.image = &image;
    ctx.progress = &ticker;
    ctx.interrupt = interrupt;
    ctx.timeout = o.timeout;
    ctx.spreadBands = o.spreadBands;
    // Each note once, however many renders make it.
    ctx.note = [&err, &program, &notesShown](const std::string& note) {
      if (notesShown.insert(note).second) err << program << ": " << note << "\n";
    };
    ctx.pool = pool.get();
    for (const auto& p : nodePools) ctx.nodePools.push_back(p.get());
    ctx.recorder = &recorder;
    ctx.afterParts = [&encoder](const std::function<bool()>& partsRunning) { encoder.Help(partsRunning); };
    const auto renderStart = Clock::now();
    const RunOutcome outcome = runner.run(*module, presetBytes, ctx);
    // After the last render no job comes: the spinning threads would only
    // take CPUs from the encoding, the write and the exit.
    if (run == repeats - 1) {
      if (pool) pool->Rest();
      for (const auto& p : nodePools) p->Rest();
    }
    // The render ends with its last part (local) or its last band's result.
    const auto renderEnd = outcome.partsDone != Clock::time_point{} ? outcome.partsDone : Clock::now();
    const double renderSeconds = std::chrono::duration<double>(renderEnd - renderStart).count();
    const bool interrupted = outcome.status == RunStatus::kInterrupted || (interrupt != nullptr && interrupt->load());
    if (interrupted) {
      endProgress();
      err << program << ": " << StoppedText() << "; no image written\n";
      return StoppedExitCode();
    }
    figures.mode = mode;
    figures.renderMs = renderSeconds * 1000.0;
    figures.width = image.Width();
    figures.height = image.Height();
    figures.repeats = repeats;
    figures.shownRun = run;
    std::string failure;
    if (outcome.status == RunStatus::kFailed) failure = outcome.error;
    else if (!image.Begun()) failure = "the plugin never opened the image (BeginImage)";
    else if (const auto unpainted = image.UnpaintedRanges(); !unpainted.empty())
      failure = "the run ended with lines that no " + runner.painter + " painted: " + DescribeRanges(unpainted);
    if (!failure.empty()) {
      endProgress();
      // A failed run's report and trace are still written (no image).
      figures.failed = true;
      figures.error = failure;
      writeViews(recorder);
      return Fail(err, failure, program);
    }
    if (const int stray = image.StrayLines(); stray > 0 && run == 0)
      err << program << ": ignored " << stray << " line" << (stray == 1 ? "" : "s") << " outside the image\n";

    const std::vector<PngText> texts{
        {"Software", "sprindaval " SPRINDAVAL_VERSION},
        {"Preset", ValidUtf8(typed)},
        {"View", figures.view},
        {"Iteration limit", std::to_string(reading.preset->maxIter)},
        {"Mode", mode},
    };
    png = encoder.Finish(texts, &error);
    if (png.Empty()) return endProgress(), Fail(err, error, program);
    // What the encoding added after the render's end.
    encodeTimes.push_back(SecondsSince(renderEnd));
    renderTimes.push_back(renderSeconds);
    outcomes[static_cast<std::size_t>(run)] = outcome;
    if (interrupt != nullptr && interrupt->load()) {
      endProgress();
      err << program << ": " << StoppedText() << "; no image written\n";
      return StoppedExitCode();
    }
  }
  endProgress();
  const auto writeStart = Clock::now();
  if (!output->Commit(png, &error)) return Fail(err, error, program);
  const double writeSeconds = SecondsSince(writeStart);

  // The run shown: the one with the median render time.
  std::vector<int> order(static_cast<std::size_t>(repeats));
  for (int i = 0; i < repeats; ++i) order[static_cast<std::size_t>(i)] = i;
  std::sort(order.begin(), order.end(), [&](int a, int b) { return renderTimes[static_cast<std::size_t>(a)] < renderTimes[static_cast<std::size_t>(b)]; });
  const int shown = order[static_cast<std::size_t>(repeats - 1) / 2];
  const auto at = [](const std::vector<double>& v, int i) { return v[static_cast<std::size_t>(i)]; };
  figures.shownRun = shown;
  figures.renderMs = at(renderTimes, shown) * 1000.0;
  figures.encodeMs = at(encodeTimes, shown) * 1000.0;
  figures.writeMs = writeSeconds * 1000.0;
  if (reportFile) figures.png = png.Join();
  if (!writeViews(recorders[static_cast<std::size_t>(shown)],
                  "the image was written to " + (output->IsStandardOutput() ? std::string("standard output") : outputPath)))
    return kExitFailure;

  // With the image on standard output the table goes to standard error.
  std::ostream& table = output->SharesStandardOutput() ? err : out;
  const RunOutcome& outcome = outcomes[static_cast<std::size_t>(shown)];
  RunSummary summary;
  summary.preset = o.presetText ? std::optional<std::string>(ValidUtf8(*o.presetText)) : std::nullopt;
  summary.view = DescribeView(*reading.preset);
  summary.iterationLimit = reading.preset->maxIter;
  summary.run = runner.kind;
  summary.threads = outcome.threads;
  summary.parts = static_cast<int>(
      std::count_if(outcome.rows.begin(), outcome.rows.end(), [](const TimingRow& r) { return r.kind == TimingRow::Kind::kPart; }));
  summary.nodeBands = outcome.nodeBands;
  summary.kernel = ActiveKernelName();
  summary.loadSeconds = loadSeconds;
  summary.renderSeconds = figures.renderMs / 1000.0;
  summary.encodeSeconds = figures.encodeMs / 1000.0;
  summary.writeSeconds = writeSeconds;
  summary.everyRenderSeconds = renderTimes;
  summary.width = figures.width;
  summary.height = figures.height;
  summary.machine = machine.Finish();
  summary.output = output->IsStandardOutput() ? "-" : outputPath;
  summary.bytes = png.Size();
  const auto spread = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return PhaseSpread{v.front(), v[(v.size() - 1) / 2], v.back()};
  };
  summary.repeats = repeats;
  summary.render = spread(renderTimes);
  summary.encode = spread(encodeTimes);
  table << FormatTimingTable(outcome.rows, o.timing, mode, o.timingDetail, outcome.threads, &summary);
  if (!o.quiet) {
    char line[200];
    std::snprintf(line, sizeof line, "load %.1f ms, render %.1f ms, encode %.1f ms, write %.1f ms; %zu bytes to %s\n",
                  loadSeconds * 1000.0, figures.renderMs, figures.encodeMs, writeSeconds * 1000.0, png.Size(),
                  output->IsStandardOutput() ? "standard output" : outputPath.c_str());
    err << line;
  }
  if (repeats > 1 && !o.quiet) {
    // Minimum, median and maximum of the phases each render has; load and
    // write happen once (in the line above).
    auto phase = [&](const char* name, const PhaseSpread& p) {
      char line[160];
      std::snprintf(line, sizeof line, "%-7s min %8.1f ms  median %8.1f ms  max %8.1f ms\n", name, p.min * 1000.0,
                    p.median * 1000.0, p.max * 1000.0);
      err << line;
    };
    err << repeats << " renders:\n";
    phase("render", summary.render);
    phase("encode", summary.encode);
  }
  if (o.whenDone) o.whenDone(kExitOk);
  return kExitOk;
}

int RunInfoCommand(const std::optional<std::string>& moduleOption, std::ostream& out, std::ostream& err) {
  std::string error;
  const auto module = LoadModule(moduleOption, &error);
  if (!module) return Fail(err, error);
  CQuietHost services;
  auto plugin = CPluginInstance::Create(*module, &services, &error);
  if (!plugin) return Fail(err, error);
  BOOL ok = FALSE;
  if (!GuardPluginCall("InitPluginInfo", &error, [&] { ok = (*plugin)->InitPluginInfo(); })) return Fail(err, error);
  if (ok == FALSE) return Fail(err, "the plugin did not fill its information block (InitPluginInfo returned 0)");
  const _PLUGIN_INFO& info = (*plugin)->m_info;
  std::size_t length = 0;
  while (length < std::size(info.szDescription) && info.szDescription[length] != 0) ++length;
  out << "module       " << module->Path() << "\n"
      << "plugin id    " << info.wPluginId << "\n"
      << "host values  wValue1 " << info.wValue1 << ", wValue2 " << info.wValue2 << ", dwValue1 " << info.dwValue1
      << ", dwValue2 " << info.dwValue2 << " (for the host; the plugin never reads them)\n"
      << "description  " << platform::Utf16ToUtf8(std::u16string_view(info.szDescription, length)) << "\n";
  const ElfFile elf = ElfFile::Open(module->Path());
  const auto block = elf.ok() ? elf.Section(kVersionSectionName) : std::nullopt;
  if (!block) return Fail(err, "the module " + module->Path() + " has no version block (" + kVersionSectionName + ")");
  // The block names the file the plugin's host expects (InternalName,
  // OriginalFilename), whatever this file is called.
  out << "version block (InternalName and OriginalFilename: the file name the plugin's host expects)\n";
  std::size_t keyWidth = 0;
  const auto pairs = ParseKeyValueBlock(*block);
  for (const auto& [key, value] : pairs) keyWidth = std::max(keyWidth, key.size());
  for (const auto& [key, value] : pairs) out << "  " << std::left << std::setw(static_cast<int>(keyWidth)) << key << "  " << value << "\n";
  return kExitOk;
}

int RunPresetsCommand(std::ostream& out) {
  out << "preset  limit  x origin  y origin  extent\n";
  for (const HostPreset& p : kHostPresets) {
    char line[160];
    std::snprintf(line, sizeof line, "%-6s  %5d  %-8s  %-8s  %s%s\n",
                  p.number < 0 ? "other" : std::to_string(p.number).c_str(), p.maxIter, ShortestDecimal(p.originX).c_str(),
                  ShortestDecimal(p.originY).c_str(), ShortestDecimal(p.extent).c_str(),
                  p.number < 0 ? "  (the whole figure)" : "");
    out << line;
  }
  out << "The preset text is read like a decimal number (leading white space and a sign allowed, reading stops at\n"
         "the first non-digit, no number at all is 0); 0 to 7 pick that preset, any other number the whole figure.\n";
  return kExitOk;
}

}  // namespace host
