/*
 * Tries the launchers' environment variables in a fixed order and takes the first usable rank.
 */
#include "host/mpi/launcher.h"

#include <cstdlib>
#include <initializer_list>

namespace host::mpi_job {

int LauncherRank() {
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    char* end = nullptr;
    const long rank = std::strtol(value, &end, 10);
    // For "3x" strtol stops at the x, so the next variable is tried.
    if (*end == '\0' && rank >= 0) return static_cast<int>(rank);
  }
  return -1;
}

}  // namespace host::mpi_job
