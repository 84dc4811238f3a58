// Rank 0 of a sprindaval-mpi job: the master node, which does what
// `sprindaval render` does (plugin object, image, PNG, timing table) with
// the other ranks as its worker nodes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "host/session/commands.h"
#include "host/transport/mpi/mpi_transport.h"
#include "host/run/run.h"

namespace host::mpi_job {

// "mpi, 3 worker ranks, bands 2,1,4": the run's mode from its timing rows
// (the bands each worker rank served); without band rows just the ranks.
std::string ModeText(const std::vector<TimingRow>& rows, int workers);

// Renders as `options` say, then ends the job: every worker told, the
// ones that did not answer named, the job aborted when a rank cannot be
// told. transportSilence: the transport's limit for a silent worker, for
// the message that names the lost ones. Returns the exit code, or leaves
// at once (LeaveNow) when the launcher is ending the job.
int RunMaster(CMpiTransport& transport, const RenderOptions& options, std::chrono::milliseconds transportSilence);

}  // namespace host::mpi_job
