#include "host/mpi/mpi_master.h"

#include <signal.h>

#include <iostream>

#include "host/session/commands.h"
#include "host/mpi/job_limits.h"
#include "host/mpi/job_termination.h"
#include "host/module/module.h"
#include "host/base/seconds_text.h"
#include "host/base/stop_signals.h"

namespace host::mpi_job {

std::string ModeText(const std::vector<TimingRow>& rows, int workers) {
  std::string mode = "mpi, " + std::to_string(workers) + " worker rank" + (workers == 1 ? "" : "s");
  std::vector<int> bands(static_cast<std::size_t>(workers) + 1, 0);
  bool any = false;
  for (const TimingRow& r : rows)
    if (r.kind == TimingRow::Kind::kBand && r.node >= 1 && r.node <= workers) {
      ++bands[r.node];
      any = true;
    }
  if (!any) return mode;
  mode += ", bands ";
  for (int w = 1; w <= workers; ++w) mode += (w > 1 ? "," : "") + std::to_string(bands[static_cast<std::size_t>(w)]);
  return mode;
}

int RunMaster(CMpiTransport& transport, const RenderOptions& options, std::chrono::milliseconds transportSilence) {
  // SIGTERM is the launcher ending the job (on Ctrl-C, or because a process
  // died): the transport ends the run, naming the nodes that did not say
  // goodbye. SIGINT and SIGHUP stop it through the interrupt.
  CInterruptGuard interrupt([](int signal) {
    if (signal != SIGTERM) return true;
    NoteTermination(signal);
    return false;
  });
  const int workers = transport.Size() - 1;
  RenderRunner runner;
  runner.kind = "mpi";
  runner.painter = "band";
  runner.encodeThreads = HardwareThreads();  // the master's threads are idle once the image is in
  runner.mode = ModeText({}, workers);
  runner.nodeHosts = transport.RankHosts();
  runner.run = [&](const CModule& module, const CByteArray& presetBytes, RunContext& ctx) {
    RunOutcome outcome = RunMasterNode(module, presetBytes, transport.Master(), ctx);
    runner.mode = ModeText(outcome.rows, workers);
    return outcome;
  };
  const int code = RunRenderCommand(options, runner, interrupt.Flag(), std::cout, std::cerr);
  const MpiFinishResult end = transport.Finish(kMasterGrace);
  if (end.terminated) {
    // The launcher is ending the job: the roll call's verdict is the last
    // line, out before the launcher's kill can cut it.
    if (!end.terminationReason.empty()) std::cerr << kProgram << ": " << end.terminationReason << "\n";
    LeaveNow(code == kExitOk ? kExitFailure : TerminatedExitCode());
  }
  if (!end.silent.empty()) {
    std::string nodes;
    for (int r : end.silent) nodes += (nodes.empty() ? "" : ", ") + std::to_string(r);
    std::cerr << kProgram << ": worker node" << (end.silent.size() == 1 ? " " : "s ") << nodes
              << " did not answer the end of the job";
    if (end.lost.size() == end.silent.size())
      std::cerr << " (nothing from " << (end.lost.size() == 1 ? "it" : "them") << " for "
                << SecondsText(transportSilence) << " s: lost)";
    else
      std::cerr << " within " << kMasterGrace.count() / 1000 << " s";
    std::cerr << "; ending the job\n";
  } else if (!end.finalized) {
    std::cerr << kProgram << ": " << end.error << "; ending the job\n";
  }
  if (!end.finalized) {
    std::cerr.flush();
    transport.Abort(code == kExitOk ? kExitFailure : code);
  }
  return code;
}

}  // namespace host::mpi_job
