/*
 * Both counter queries read process-wide atomics that the fake's members write, so the object
 * itself holds no state and threads need no lock.
 */
#include "tests/fake_perf_counter.h"

#include <atomic>

namespace {

std::atomic<bool> g_fakeActive{false};
std::atomic<LONGLONG> g_fakeFrequency{0};
std::atomic<LONGLONG> g_fakeCount{0};
std::atomic<LONGLONG> g_fakeStep{0};

}  // namespace

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  *frequency = g_fakeActive.load(std::memory_order_acquire) ? g_fakeFrequency.load() : kPerformanceCounterFrequency;
  return TRUE;
}

// The fake read returns the count from before the step: at count 100 and step 5, successive reads
// give 100, 105.
BOOL QueryPerformanceCounter(LONGLONG* count) {
  *count = g_fakeActive.load(std::memory_order_acquire) ? g_fakeCount.fetch_add(g_fakeStep.load()) : platform::SystemCounterTicks();
  return TRUE;
}

CFakePerformanceCounter::CFakePerformanceCounter(LONGLONG frequency, LONGLONG start) {
  g_fakeFrequency.store(frequency);
  g_fakeCount.store(start);
  // Drops a step left by an earlier fake, since the destructor clears only the flag.
  g_fakeStep.store(0);
  // Stored last, with release: a query whose acquire load sees true also sees the values above.
  g_fakeActive.store(true, std::memory_order_release);
}

CFakePerformanceCounter::~CFakePerformanceCounter() { g_fakeActive.store(false, std::memory_order_release); }

void CFakePerformanceCounter::Advance(LONGLONG ticks) { g_fakeCount.fetch_add(ticks); }

void CFakePerformanceCounter::SetCount(LONGLONG count) { g_fakeCount.store(count); }

void CFakePerformanceCounter::AdvanceOnEveryRead(LONGLONG ticks) { g_fakeStep.store(ticks); }
