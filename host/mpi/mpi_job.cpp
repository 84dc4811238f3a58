#include "host/mpi/mpi_job.h"

#include <signal.h>

#include <algorithm>
#include <exception>
#include <iostream>

#include "host/session/commands.h"
#include "host/mpi/job_limits.h"
#include "host/mpi/job_termination.h"
#include "host/mpi/launcher.h"
#include "host/mpi/mpi_master.h"
#include "host/transport/mpi/mpi_transport.h"
#include "host/mpi/mpi_worker.h"
#include "host/output/output_file.h"

namespace host::mpi_job {

int RunMpiJob(MpiJobOptions options) {
  RenderOptions& render = options.render;
  // A worker rank serves one work order per job.
  if (!options.usageError && render.repeat > 1)
    options.usageError = std::string(kProgram) + ": --repeat " + std::to_string(render.repeat) +
                         ": the worker ranks serve one render per job; run the job again instead\n";
  // Every rank's standard output is a terminal the launcher made; the PNG
  // may go to it when the launcher's own output is no terminal.
  render.standardOutputIsTerminal = LauncherOutputIsTerminal().value_or(false);

  std::string error;
  MpiTransportSettings settings;
  settings.startTimeout = options.startTimeout;
  const int launcherRank = LauncherRank();
  // The master's limit for a worker, a worker's for the master (both hear
  // the other's keepalives: host/transport/mpi/mpi_transport.h).
  const std::chrono::milliseconds masterLimit = render.timeout + kWorkerSilenceMargin;
  settings.peerSilence = launcherRank == 0 ? masterLimit : std::max(render.timeout, kLeastMasterSilence);
  bool hung = false;
  const auto transport = CMpiTransport::Start(settings, &error, &hung);
  if (!transport) {
    // Said once, by rank 0 (or by a process that knows no rank of its own).
    if (launcherRank <= 0) std::cerr << kProgram << ": cannot start MPI: " << error << "\n";
    if (hung) LeaveNow(kExitFailure);
    return kExitFailure;
  }
  // After MPI_Init_thread, so that the library's own handlers do not
  // replace this one.
  InstallTerminationHandler(SIGTERM);

  const bool master = transport->Rank() == 0;
  int code = kExitOk;
  if (options.usageError) {
    if (master) std::cerr << *options.usageError;
    code = kExitUsage;
  } else if (transport->Size() < 2) {
    std::cerr << kProgram << ": a world of one rank: run it under mpirun with at least 2 ranks (rank 0 the master, "
              << "the rest worker nodes), for example 'mpirun -np 4 " << kProgram
              << " render'; another MPI implementation's launcher starts separate one-rank jobs instead\n";
    code = kExitUsage;
  }
  if (code != kExitOk) {
    const MpiFinishResult end = transport->Finish(master ? kMasterGrace : kWorkerGrace);
    if (!end.finalized) LeaveNow(code);
    return code;
  }
  try {
    return master ? RunMaster(*transport, render, masterLimit) : RunWorker(*transport, render.module, options.bands);
  } catch (const std::exception& e) {
    // The host's own failures (storage, threads); plugin calls are guarded
    // where they are made. The other ranks cannot be told reliably now.
    std::cerr << kProgram << ": node " << transport->Rank() << ": " << e.what() << "; ending the job\n";
    std::cerr.flush();
    transport->Abort(kExitFailure);
  }
}

}  // namespace host::mpi_job
