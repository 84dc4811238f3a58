// The high-resolution performance counter: a monotonic tick count and its
// frequency in ticks per second. Both calls always succeed here.
//
// The counter runs at kPerformanceCounterFrequency, 1 MHz: one tick is one
// microsecond, the unit every measurement is reported in. Measurements turn
// ticks into microseconds as (ticks * 1,000,000) / frequency in signed 64-bit
// arithmetic, so the frequency bounds the longest interval that can be
// measured: fewer than 2^63 / 10^6 ticks, about 106 days at 1 MHz (2.6 hours
// at 1 GHz, 10.7 days at 10 MHz). A band of a large work order may run for
// days; every interval of up to kExactIntervalSeconds (30 days) is measured
// exactly.
//
// Tests replace the counter with CFakePerformanceCounter: while one exists,
// every query in the process reads its frequency and its hand-set count.
#pragma once

#include <cstdint>

#include "platform/types.h"

inline constexpr LONGLONG kPerformanceCounterFrequency = 1000000;
inline constexpr LONGLONG kExactIntervalSeconds = 30LL * 24 * 60 * 60;
static_assert(kExactIntervalSeconds * kPerformanceCounterFrequency <= INT64_MAX / 1000000,
              "the microsecond product of a 30-day interval must fit in signed 64 bits");

BOOL QueryPerformanceFrequency(LONGLONG* frequency);
BOOL QueryPerformanceCounter(LONGLONG* count);

// At most one at a time; not for production code.
class CFakePerformanceCounter {
 public:
  explicit CFakePerformanceCounter(LONGLONG frequency, LONGLONG start = 0);
  ~CFakePerformanceCounter();
  CFakePerformanceCounter(const CFakePerformanceCounter&) = delete;
  CFakePerformanceCounter& operator=(const CFakePerformanceCounter&) = delete;

  void Advance(LONGLONG ticks);
  void SetCount(LONGLONG count);
};
