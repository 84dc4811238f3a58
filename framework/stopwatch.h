// Stopwatch on the high-resolution performance counter.
//
// ElapsedMicroseconds = ((now - start) * 1,000,000) / frequency in signed
// 64-bit arithmetic, the multiplication first, truncated toward zero; valid
// for fewer than about 9.22e12 ticks since the start, which at the system
// counter's 1 MHz is about 106 days (platform/perf_counter.h). A frequency of
// zero yields 0.
//
// The start count is one atomic 64-bit value, so concurrent Start and
// Elapsed calls never see half of an old and half of a new count.
// Start() also returns the count it stored, so that an execution sharing the
// stopwatch can measure from its own start with ElapsedMicrosecondsSince.
#pragma once

#include <atomic>

#include "platform/types.h"

class CStopwatch {
 public:
  CStopwatch();
  virtual ~CStopwatch() = default;
  CStopwatch(const CStopwatch&) = delete;
  CStopwatch& operator=(const CStopwatch&) = delete;

  LONGLONG Start();
  LONGLONG ElapsedMicroseconds() const;
  LONGLONG ElapsedMicrosecondsSince(LONGLONG start) const;

  LONGLONG Frequency() const { return m_Frequency; }
  LONGLONG StartCount() const { return m_Start.load(std::memory_order_acquire); }

 private:
  LONGLONG m_Frequency;
  std::atomic<LONGLONG> m_Start;
};
