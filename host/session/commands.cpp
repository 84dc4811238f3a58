/*
 * Carries out the render, info and presets commands, each writing its text to the given stream and
 * returning an exit code. Rendering goes through two overloads: the first turns the options into a
 * runner for a local or an in-process node run, and the second drives a session with any runner
 * through Prepare, the renders and Publish, in that order. The info command loads the plugin with
 * a host object that does nothing, then reads the version block from the module's file.
 */
#include "host/session/commands.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <set>

#include "host/module/elf_file.h"
#include "host/module/module_kernel.h"
#include "host/session/presets.h"
#include "host/session/render_session.h"
#include "host/run/run.h"
#include "platform/cpu_features.h"
#include "platform/wide_string.h"
#include "framework/version_block.h"

namespace host {
namespace {


// Returns the exit code so that a caller can report and leave in one statement.
int Fail(std::ostream& err, const std::string& message) {
  err << "sprindaval: " << message << "\n";
  return kExitFailure;
}

// "1 part", "2 parts".
std::string Counted(int n, const char* thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); }

// parts 0: not cut yet (a run that failed before it began).
std::string LocalModeText(int parts, int threads) {
  // Parts 6 and threads 4 give "local, 6 parts on 4 threads"; parts 0 gives "local, 4 threads".
  const std::string on = Counted(threads, "thread");
  return parts > 0 ? "local, " + Counted(parts, "part") + " on " + on : "local, " + on;
}

std::string NodeModeText(const std::vector<DWORD>& nodeBands) {
  std::string bands;
  for (DWORD b : nodeBands) bands += (bands.empty() ? "" : ",") + std::to_string(b);
  return "nodes " + bands + " (bands per in-process worker node)";
}

// A services object for the commands that only look at the plugin.
class CQuietHost final : public CPluginHost {
 public:
  // Sends and reports are dropped, and BeginImage and PutLine answer FALSE, so no image is taken
  // through this host.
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

}  // namespace

std::string DefaultOutputName(const std::optional<std::string>& presetText) {
  // The text goes through the same preset reader in both forms, UTF-16 and as typed. Preset 3
  // gives sprindaval-3.png; a negative number marks the whole figure's row.
  const std::string typed = presetText.value_or("");
  const PresetReading reading = ReadPresetText(platform::Utf8ToUtf16(typed), typed);
  if (reading.preset->number < 0) return "sprindaval-whole.png";
  return "sprindaval-" + std::to_string(reading.preset->number) + ".png";
}

int RunRenderCommand(const RenderOptions& o, const std::atomic<bool>* interrupt, std::ostream& out, std::ostream& err) {
  const int hardware = HardwareThreads();
  // A thread count of 0 or less means all hardware threads.
  const int poolThreads = o.threads > 0 ? o.threads : hardware;
  // The run lambdas below hold references to this object and to the options, so it has to stay in
  // place until the second overload returns. The first mode text is provisional: 2 parts asked for
  // with 8 threads reads "2 parts on 2 threads", since no more threads than parts can paint.
  RenderRunner runner;
  // The mode names the parts once the run has cut the image (by default
  // after the plugin's lines), the bands the nodes took once the master has
  // given them out.
  runner.mode = o.nodeBands.empty() ? LocalModeText(o.parts, o.parts > 0 ? std::min(poolThreads, o.parts) : poolThreads)
                                    : NodeModeText(o.nodeBands);
  // The encoder takes as many threads as the run had (all hardware threads
  // in node mode, where the workers' threads are the run's).
  runner.encodeThreads = o.nodeBands.empty() ? poolThreads : hardware;
  if (o.nodeBands.empty()) {
    runner.painter = "part";
    // With fewer parts than threads the pool's other threads only encode.
    runner.poolThreads = poolThreads;
    runner.run = [&o, &runner, poolThreads](const CModule& module, const CByteArray& presetBytes, RunContext& ctx) {
      RunOutcome outcome = RunLocal(module, presetBytes, {o.parts, poolThreads}, ctx);
      // An outcome without parts leaves the provisional text standing. The update reaches the
      // object that the second overload sees as const.
      if (outcome.parts > 0) runner.mode = LocalModeText(outcome.parts, outcome.threads);
      return outcome;
    };
  } else {
    runner.kind = "nodes";
    runner.painter = "band";
    // Each node's pool has as many threads as the bands asked of it: 5,5,5 gives three pools of 5.
    for (DWORD b : o.nodeBands) runner.nodePoolThreads.push_back(static_cast<int>(b));
    runner.run = [&o, &runner](const CModule& module, const CByteArray& presetBytes, RunContext& ctx) {
      RunOutcome outcome = RunInProcessNodes(module, presetBytes, o.nodeBands, ctx);
      // The bands really given out replace those asked for; with none reported the requested list
      // stays.
      if (!outcome.nodeBands.empty()) runner.mode = NodeModeText(outcome.nodeBands);
      return outcome;
    };
  }
  return RunRenderCommand(o, runner, interrupt, out, err);
}

int RunRenderCommand(const RenderOptions& o, const RenderRunner& runner, const std::atomic<bool>* interrupt,
                     std::ostream& out, std::ostream& err) {
  // Built before the session, which is given a reference to it or its value, and so destroyed
  // after it.
  CStatus status(err, o.program, MakeProgressDisplay(o.quiet || o.noProgress, o.progressWithoutTerminal));
  CRenderSession session(o, runner, interrupt, status, out);
  if (!session.Prepare()) return kExitFailure;
  for (int run = 0; run < session.Renders(); ++run) {
    const CRenderSession::Result result = session.Render(run);
    // A stopped or failed render ends the command at once: the remaining renders, Publish and
    // whenDone are all skipped.
    if (result == CRenderSession::Result::kStopped) return StoppedExitCode();
    if (result == CRenderSession::Result::kFailed) return kExitFailure;
  }
  if (!session.Publish()) return kExitFailure;
  // Looked at after Publish, so differing stripes change the exit code but do not hold back the
  // output.
  const int code = session.StripesDiffering() > 0 ? kExitMismatch : kExitOk;
  // Before the session gives back the run's memory and threads.
  if (o.whenDone) o.whenDone(code);
  return code;
}

int RunInfoCommand(const std::optional<std::string>& moduleOption, std::ostream& out, std::ostream& err) {
  std::string error;
  const auto module = LoadFoundModule(moduleOption, &error);
  if (!module) return Fail(err, error);
  // Declared before the plugin that is given its address, so that it outlives the plugin.
  CQuietHost services;
  auto plugin = CPluginInstance::Create(*module, &services, &error);
  if (!plugin) return Fail(err, error);
  BOOL ok = FALSE;
  // Two failures are told apart: the guarded call itself not succeeding, with its reason in error,
  // and the plugin returning FALSE from a call that did complete.
  if (!GuardPluginCall("InitPluginInfo", &error, [&] { ok = (*plugin)->InitPluginInfo(); })) return Fail(err, error);
  if (ok == FALSE) return Fail(err, "the plugin did not fill its information block (InitPluginInfo returned 0)");
  const _PLUGIN_INFO& info = (*plugin)->m_info;
  // The length is bounded by the array as well as by the terminator, since a description may fill
  // the whole field.
  std::size_t length = 0;
  while (length < std::size(info.szDescription) && info.szDescription[length] != 0) ++length;
  out << "module       " << module->Path() << "\n"
      << "plugin id    " << info.wPluginId << "\n"
      << "host values  wValue1 " << info.wValue1 << ", wValue2 " << info.wValue2 << ", dwValue1 " << info.dwValue1
      << ", dwValue2 " << info.dwValue2 << " (for the host; the plugin never reads them)\n"
      << "description  " << platform::Utf16ToUtf8(std::u16string_view(info.szDescription, length)) << "\n";
  // The sections are read from the file at the module's path, apart from the loaded plugin. If the
  // block is not found the command fails, although the lines above have already been written.
  const ElfFile elf = ElfFile::Open(module->Path());
  const auto block = elf.ok() ? elf.Section(kVersionSectionName) : std::nullopt;
  if (!block) return Fail(err, "the module " + module->Path() + " has no version block (" + kVersionSectionName + ")");
  const auto pairs = ParseKeyValueBlock(*block);
  // Stays empty when the kernel is the module's own choice for this CPU; otherwise it holds the
  // reason printed after the kernel's name.
  std::string why;
  const std::string kernel = ChooseModuleKernel(pairs, platform::ThisCpuFeatures(), &why);
  out << "kernel       " << kernel
      << (why.empty() ? std::string(" (the module's choice on this CPU, from its ") + kEscapeKernelsKey + ")" : " (" + why + ")")
      << "\n";
  // The block names the file the plugin's host expects (InternalName,
  // OriginalFilename), whatever this file is called.
  out << "version block (InternalName and OriginalFilename: the file name the plugin's host expects)\n";
  // The longest key sets the column width. setw holds for one item only and is repeated for each
  // key, whereas std::left stays set on the stream.
  std::size_t keyWidth = 0;
  for (const auto& [key, value] : pairs) keyWidth = std::max(keyWidth, key.size());
  for (const auto& [key, value] : pairs) out << "  " << std::left << std::setw(static_cast<int>(keyWidth)) << key << "  " << value << "\n";
  return kExitOk;
}

int RunPresetsCommand(std::ostream& out) {
  out << "preset  limit  x origin  y origin  extent\n";
  for (const HostPreset& p : kHostPresets) {
    char line[160];
    // The temporary strings behind the c_str() pointers live until the end of this statement, long
    // enough for snprintf, which also cuts the row to the buffer's size. A negative number is
    // shown as "other".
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
