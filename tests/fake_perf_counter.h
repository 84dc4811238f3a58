// A performance counter that tests set by hand. A test program that links
// tests/fake_perf_counter.cpp gets its QueryPerformanceFrequency and
// QueryPerformanceCounter from there instead of from platform/: while a
// CFakePerformanceCounter exists, every query in the process reads its
// frequency and its count; otherwise the queries read the system counter.
#pragma once

#include "platform/perf_counter.h"

// At most one at a time.
class CFakePerformanceCounter {
 public:
  explicit CFakePerformanceCounter(LONGLONG frequency, LONGLONG start = 0);
  ~CFakePerformanceCounter();
  CFakePerformanceCounter(const CFakePerformanceCounter&) = delete;
  CFakePerformanceCounter& operator=(const CFakePerformanceCounter&) = delete;

  void Advance(LONGLONG ticks);
  void SetCount(LONGLONG count);
  // From now on every count query returns the count and then advances it by
  // `ticks` (0: only Advance and SetCount move it).
  void AdvanceOnEveryRead(LONGLONG ticks);
};
