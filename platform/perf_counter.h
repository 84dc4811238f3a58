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
// The two queries are all that perf_counter.cpp defines, so that a test
// program can link its own definitions in their place (a fake counter the
// test sets by hand, tests/fake_perf_counter.h) and the module and the
// programs carry no test hook. SystemCounterTicks, in a file of its own,
// reads the system's counter for both.
#pragma once

#include <cstdint>

#include "platform/types.h"

inline constexpr LONGLONG kPerformanceCounterFrequency = 1000000;
inline constexpr LONGLONG kExactIntervalSeconds = 30LL * 24 * 60 * 60;
static_assert(kExactIntervalSeconds * kPerformanceCounterFrequency <= INT64_MAX / 1000000,
              "the microsecond product of a 30-day interval must fit in signed 64 bits");

BOOL QueryPerformanceFrequency(LONGLONG* frequency);
BOOL QueryPerformanceCounter(LONGLONG* count);

namespace platform {

// CLOCK_MONOTONIC in ticks of 1 / kPerformanceCounterFrequency seconds,
// truncated.
LONGLONG SystemCounterTicks();

}  // namespace platform
