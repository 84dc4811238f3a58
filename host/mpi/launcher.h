// What a process learns from the MPI launcher that started it before MPI
// itself starts.
#pragma once

namespace host::mpi_job {

// The rank the launcher gave this process, -1 when none is known: the first
// of OMPI_COMM_WORLD_RANK, PMIX_RANK and PMI_RANK (Open MPI, PMIx, Hydra)
// that holds a whole number of 0 or more.
int LauncherRank();

}  // namespace host::mpi_job
