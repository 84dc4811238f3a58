#include "platform/perf_counter.h"

#include <atomic>
#include <ctime>

namespace {

constexpr LONGLONG kNanosecondsPerTick = 1000000000 / kPerformanceCounterFrequency;
static_assert(kNanosecondsPerTick * kPerformanceCounterFrequency == 1000000000, "a tick is a whole number of nanoseconds");

std::atomic<bool> g_fakeActive{false};
std::atomic<LONGLONG> g_fakeFrequency{0};
std::atomic<LONGLONG> g_fakeCount{0};

}  // namespace

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  *frequency = g_fakeActive.load(std::memory_order_acquire) ? g_fakeFrequency.load() : kPerformanceCounterFrequency;
  return TRUE;
}

BOOL QueryPerformanceCounter(LONGLONG* count) {
  if (g_fakeActive.load(std::memory_order_acquire)) {
    *count = g_fakeCount.load();
    return TRUE;
  }
  // CLOCK_MONOTONIC, truncated to whole ticks.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *count = static_cast<LONGLONG>(ts.tv_sec) * kPerformanceCounterFrequency + ts.tv_nsec / kNanosecondsPerTick;
  return TRUE;
}

CFakePerformanceCounter::CFakePerformanceCounter(LONGLONG frequency, LONGLONG start) {
  g_fakeFrequency.store(frequency);
  g_fakeCount.store(start);
  g_fakeActive.store(true, std::memory_order_release);
}

CFakePerformanceCounter::~CFakePerformanceCounter() { g_fakeActive.store(false, std::memory_order_release); }

void CFakePerformanceCounter::Advance(LONGLONG ticks) { g_fakeCount.fetch_add(ticks); }

void CFakePerformanceCounter::SetCount(LONGLONG count) { g_fakeCount.store(count); }
