// One rank's part of a sprindaval-mpi job, from MPI's start to the rank's
// exit code: rank 0 is the master node (host/mpi/mpi_master.h), every other
// rank a worker node (host/mpi/mpi_worker.h).
//
// Exit codes as the plain program's: 0, 1 failure, 2 usage (also a world of
// one rank), 128 + signal when stopped by one (143: SIGTERM from the
// launcher, 130: Ctrl-C). When a node cannot be told that the job is over,
// the master ends the whole job through MPI_Abort with its own code.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "host/session/commands.h"

namespace host::mpi_job {

struct MpiJobOptions {
  RenderOptions render;                   // the master's render (its module option also the workers')
  int bands = 0;                          // bands each worker takes; 0: as many as the master gives
  std::chrono::milliseconds startTimeout{30000};  // for MPI to start on every rank
  std::optional<std::string> usageError;  // the option parser's message: rank 0 prints it, every rank exits 2
};

// Starts MPI, runs this rank's node and ends the job on it. Returns the
// exit code, or leaves at once where MPI must not be finalized (std::_Exit
// or MPI_Abort).
int RunMpiJob(MpiJobOptions options);

}  // namespace host::mpi_job
