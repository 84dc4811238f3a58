// The names and time limits the ranks of a sprindaval-mpi job share
// (mpi_job.cpp, mpi_master.cpp, mpi_worker.cpp).
#pragma once

#include <chrono>

namespace host::mpi_job {

constexpr const char* kProgram = "sprindaval-mpi";

// How long the master waits for the workers' goodbyes before it aborts the
// job; a worker waits longer, so that the master's decision stands.
constexpr std::chrono::milliseconds kMasterGrace{2000};
constexpr std::chrono::milliseconds kWorkerGrace{10000};
// How long a worker the launcher is ending stays before it leaves.
constexpr std::chrono::milliseconds kLingerAfterTermination{5000};
// A worker that hears nothing from the master (not even its keepalives) for
// its --timeout ends itself, but never sooner than this.
constexpr std::chrono::milliseconds kLeastMasterSilence{1000};
// The master judges a worker lost after --timeout plus this: when every
// worker is silent, the run's own timeout comes first and names the bands.
constexpr std::chrono::milliseconds kWorkerSilenceMargin{1000};

}  // namespace host::mpi_job
