/*
 * Turns the difference of two performance-counter readings into microseconds, using the frequency
 * read once at construction.
 */
#include "framework/stopwatch.h"

#include "platform/perf_counter.h"

CStopwatch::CStopwatch() : m_Frequency(0), m_Start(0) { QueryPerformanceFrequency(&m_Frequency); }

LONGLONG CStopwatch::Start() {
  LONGLONG now = 0;
  QueryPerformanceCounter(&now);
  m_Start.store(now, std::memory_order_release);
  return now;
}

LONGLONG CStopwatch::ElapsedMicroseconds() const { return ElapsedMicrosecondsSince(StartCount()); }

LONGLONG CStopwatch::ElapsedMicrosecondsSince(LONGLONG start) const {
  LONGLONG now = 0;
  QueryPerformanceCounter(&now);
  if (m_Frequency == 0) return 0;
  // At 2,000,000 ticks per second, 3 ticks give 3,000,000 / 2,000,000 = 1; dividing first would
  // give 0.
  return ((now - start) * 1000000) / m_Frequency;
}
