// Local runs: one plugin object, its parts on a pool of threads.
#include <sched.h>

#include <algorithm>
#include <thread>

#include "host/run/run_support.h"
#include "host/run/work_pool.h"

namespace host {

using namespace run_detail;

int DefaultLocalParts(int threads, int lines) {
  constexpr int kPartsPerThread = 10;
  constexpr int kMinPartLines = 8;
  if (threads <= 1 || lines <= 1) return 1;
  const int wanted = kPartsPerThread * std::min(threads, lines);
  const int fewest = std::min(threads, lines);  // a part for every thread
  const int most = lines / kMinPartLines;       // parts of kMinPartLines lines or more
  // The plugin gives every part lines / parts lines and the last the rest:
  // a count whose last part has less than twice the others'.
  const auto even = [lines](int parts) {
    const int each = lines / parts;
    return lines - (parts - 1) * each < 2 * each;
  };
  for (int parts = std::max(wanted, fewest); parts <= most; ++parts)
    if (lines % parts == 0) return parts;
  for (int parts = std::min(wanted, most); parts >= fewest; --parts)
    if (even(parts)) return parts;
  for (int parts = fewest; parts < lines; ++parts)
    if (even(parts)) return parts;
  return lines;
}

int HardwareThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

RunOutcome RunLocal(const CModule& module, const CByteArray& presetBytes, const LocalRunOptions& options, RunContext& ctx) {
  CMasterHost services(*ctx.image, nullptr, ctx.interrupt);
  std::string error;
  CRunPlugin plugin(module, ctx.plugin, &services, &error);
  if (!plugin) return Failed(error);
  const int parts = options.parts > 0 ? options.parts : DefaultLocalParts(options.threads, (*plugin)->m_nHeight);
  const int threadCount = std::clamp(options.threads, 1, parts);

  CNodeDataArray nodes;
  nodes.Add(NodeEntry(kMasterNodeId, static_cast<DWORD>(threadCount)));
  if (!SetupMasterJob(**plugin, nodes, FALSE, &error)) return Failed(error);
  // How the work is divided, when some threads or parts get none (a plugin
  // without lines gets no note): told now and kept for the run's record
  // (made below). The plugin gives each part the quotient of its lines by
  // the parts and the last part the rest.
  std::vector<std::string> notes;
  if (const int height = (*plugin)->m_nHeight; height > 0) {
    const auto counted = [](int n, const char* thing) { return std::to_string(n) + " " + thing + (n == 1 ? "" : "s"); };
    if (options.threads > parts)
      notes.push_back(counted(options.threads, "thread") + " for " + counted(parts, "part") + ": " + std::to_string(parts) +
                      " take parts, the other " + std::to_string(options.threads - parts) + " only encode");
    if (parts > height)
      notes.push_back(std::to_string(parts) + " parts for " + std::to_string(height) +
                      " lines: every part but the last gets no lines, the last all " + std::to_string(height));
    if (ctx.status != nullptr)
      for (const std::string& note : notes) ctx.status->Note(note);
  }

  std::vector<CPlugin::_PLUGIN_PARAMS> params;
  params.reserve(static_cast<std::size_t>(parts));
  for (int i = 0; i < parts; ++i) params.push_back(MakeParams(static_cast<DWORD>(i), static_cast<DWORD>(parts), 0, presetBytes));
  (*plugin)->m_arrReports.SetSize(parts);
  (*plugin)->m_nRunsDone.Set(0);
  (*plugin)->m_nRunsExpected.Set(static_cast<DWORD>(parts));
  FillRunLists(**plugin, params, true);
  (*plugin)->m_bRunning.store(1);

  std::unique_ptr<CWorkPool> ownPool;
  CWorkPool* pool = ctx.pool;
  if (pool == nullptr) {
    ownPool = std::make_unique<CWorkPool>(threadCount);
    pool = ownPool.get();
  }
  if (pool->Size() == 0) {
    (*plugin)->m_bRunning.store(0);
    ReclaimRunLists(**plugin);
    return Failed("cannot start a thread for the run");
  }

  // Parts are handed out from a shared counter, in index order but for a
  // last part larger than the others (the plugin gives it the lines that
  // the division leaves over): that one goes first, so that it does not end
  // the run alone.
  std::atomic<int> nextPart{0};
  const int height = (*plugin)->m_nHeight;
  const bool lastFirst = parts > 1 && height > 0 && height % parts != 0;
  std::atomic<bool> stopTaking{false};
  CFirstError firstError;
  // Pool threads that may still take or run a part; the last one to leave
  // the parts notes the time.
  std::atomic<int> onParts{pool->Size()};
  Clock::time_point partsDone{};
  // Per part: the pool thread that ran it, its times and the lines it
  // painted; each part's record is written by one thread and read after
  // every thread has returned.
  CRunRecorder ownRecorder;
  CRunRecorder& recorder = RecorderOf(ctx, ownRecorder);
  recorder.BeginLocal(parts, threadCount);
  for (const std::string& note : notes) recorder.Note(note);
  const std::function<bool()> partsRunning = [&] { return onParts.load() > 0; };
  auto worker = [&](int thread) {
    // Threads beyond the run's thread count take no parts.
    while (thread < threadCount && !stopTaking.load() && !IsInterrupted(ctx)) {
      const int taken = nextPart.fetch_add(1);
      if (taken >= parts) break;
      const int part = !lastFirst ? taken : taken == 0 ? parts - 1 : taken - 1;
      const auto slot = static_cast<std::size_t>(part);
      recorder.PartStarted(part, thread);
      std::string partError;
      const bool ok = GuardPluginCall("RunJob", &partError, [&] { (*plugin)->RunJob(&params[slot]); });
      recorder.PartFinished(part);
      if (!ok) {
        firstError.Set(partError);
        stopTaking.store(true);
        services.RequestStop();
      }
    }
    if (onParts.fetch_sub(1) == 1) partsDone = Clock::now();
    if (ctx.afterParts && !stopTaking.load()) ctx.afterParts(partsRunning);
  };

  pool->Start(worker);
  bool interrupted = false;
  while (!pool->WaitFor(kPollInterval)) {
    if (!interrupted && IsInterrupted(ctx)) {
      interrupted = true;
      stopTaking.store(true);
      services.RequestStop();
    }
    if (ctx.status != nullptr) ctx.status->Progress(recorder.Progress());
  }
  recorder.End();
  ReclaimRunLists(**plugin);

  if (std::string e = firstError.Get(); !e.empty()) return Failed(e);
  if (interrupted || IsInterrupted(ctx)) return Interrupted();
  if (!services.Reported()) return Failed("the run ended without the plugin's timing report");
  if (std::string e = services.ExtraReports(); !e.empty()) return Failed(e);
  recorder.SetReports(services.Reports());
  RunOutcome outcome;
  outcome.partsDone = partsDone;
  outcome.rows = recorder.TimingRows();
  outcome.threads = threadCount;
  outcome.parts = parts;
  return outcome;
}

}  // namespace host
