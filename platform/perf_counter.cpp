// Only the two queries live here: a test program links its own in their
// place (platform/perf_counter.h).
#include "platform/perf_counter.h"

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  *frequency = kPerformanceCounterFrequency;
  return TRUE;
}

BOOL QueryPerformanceCounter(LONGLONG* count) {
  *count = platform::SystemCounterTicks();
  return TRUE;
}
