// The high-resolution performance counter: a monotonic tick count and its
// frequency in ticks per second. Both calls always succeed here.
//
// Tests replace the counter with CFakePerformanceCounter: while one exists,
// every query in the process reads its frequency and its hand-set count.
#pragma once

#include "platform/types.h"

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
