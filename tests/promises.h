// What the README promises about how long a run takes to end, for the tests
// that assert it (each prints what it measured beside the promise). These
// are promises to users, with room for a slow or loaded machine, never what
// one machine measured.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace testing_support {

// A node run or cluster job that lost a worker (its link cut, killed or
// stopped) or its master, and one that was stopped, has ended within its
// --timeout plus this; every process of a job is gone this long after.
inline constexpr std::chrono::seconds kEndsWithin{30};

// Expects `took` (from the fault or stop to the end) within `timeout` +
// kEndsWithin, and prints it beside the promise.
inline void ExpectEndedWithinPromise(std::chrono::steady_clock::duration took, std::chrono::milliseconds timeout,
                                     const std::string& what) {
  const auto bound = timeout + kEndsWithin;
  std::printf("%s: ended after %.2f s (promise: within %.1f s)\n", what.c_str(),
              std::chrono::duration<double>(took).count(), std::chrono::duration<double>(bound).count());
  EXPECT_LT(took, bound) << what << ": the README promises the end within --timeout + " << kEndsWithin.count() << " s";
}

// How long a test waits for an event before it counts as hung: a guard
// against a hang, never a measurement.
inline constexpr std::chrono::seconds kHangGuard{60};

// Waits until `ready` holds (true), or kHangGuard has passed (false).
template <typename F>
bool Eventually(F ready) {
  const auto end = std::chrono::steady_clock::now() + kHangGuard;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testing_support
