/*
 * Reads the monotonic clock as a count of performance-counter ticks, unaffected by changes to the
 * wall-clock time.
 */
#include <ctime>

#include "platform/perf_counter.h"

namespace {

constexpr LONGLONG kNanosecondsPerTick = 1000000000 / kPerformanceCounterFrequency;
static_assert(kNanosecondsPerTick * kPerformanceCounterFrequency == 1000000000, "a tick is a whole number of nanoseconds");

}  // namespace

LONGLONG platform::SystemCounterTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds short of a whole tick are dropped.
  return static_cast<LONGLONG>(ts.tv_sec) * kPerformanceCounterFrequency + ts.tv_nsec / kNanosecondsPerTick;
}
