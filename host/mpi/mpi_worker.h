// A rank other than 0 of a sprindaval-mpi job: a worker node with a plugin
// object of its own.
#pragma once

#include <optional>
#include <string>

#include "host/transport/mpi/mpi_transport.h"

namespace host::mpi_job {

// Serves the master's work order with `bands` bands (0: as many as the
// master gives, at most the machine's hardware threads), or, when the
// module does not load, tells the master why and waits for the job's end;
// then ends the job on this rank. Returns the exit code, or leaves at once
// (LeaveNow) when the job cannot end cleanly.
int RunWorker(CMpiTransport& transport, const std::optional<std::string>& moduleOption, int bands);

}  // namespace host::mpi_job
