#include "platform/perf_counter.h"

#include <atomic>
#include <ctime>

namespace {

// CLOCK_MONOTONIC in nanoseconds: frequency 10^9.
constexpr LONGLONG kSystemFrequency = 1000000000;

std::atomic<bool> g_fakeActive{false};
std::atomic<LONGLONG> g_fakeFrequency{0};
std::atomic<LONGLONG> g_fakeCount{0};

}  // namespace

BOOL QueryPerformanceFrequency(LONGLONG* frequency) {
  *frequency = g_fakeActive.load(std::memory_order_acquire) ? g_fakeFrequency.load() : kSystemFrequency;
  return TRUE;
}

BOOL QueryPerformanceCounter(LONGLONG* count) {
  if (g_fakeActive.load(std::memory_order_acquire)) {
    *count = g_fakeCount.load();
    return TRUE;
  }
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *count = static_cast<LONGLONG>(ts.tv_sec) * kSystemFrequency + ts.tv_nsec;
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
