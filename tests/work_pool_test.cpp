// The host's thread pool: every thread runs each job once with its own
// index, jobs follow one another, WaitFor times out while a job runs, and
// the pool is not destroyed under a running job.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "host/run/work_pool.h"

namespace host {
namespace {

using namespace std::chrono_literals;

TEST(WorkPoolTest, EveryThreadRunsEachJobOnceWithItsOwnIndex) {
  CWorkPool pool(5);
  ASSERT_EQ(pool.Size(), 5);
  for (int job = 0; job < 3; ++job) {
    std::mutex mutex;
    std::multiset<int> seen;
    pool.Start([&](int index) {
      std::lock_guard<std::mutex> lock(mutex);
      seen.insert(index);
    });
    ASSERT_TRUE(pool.WaitFor(60s)) << "job " << job;  // a minute: only a hang fails
    EXPECT_EQ(seen, (std::multiset<int>{0, 1, 2, 3, 4})) << "job " << job;
  }
}

TEST(WorkPoolTest, WaitForTimesOutWhileAJobRunsAndTheDestructorWaitsForIt) {
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  std::thread releaser;
  {
    CWorkPool pool(2);
    pool.Start([&](int) {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      finished.fetch_add(1);
    });
    EXPECT_FALSE(pool.WaitFor(20ms));
    releaser = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      release.store(true);
    });
  }
  EXPECT_EQ(finished.load(), 2);
  releaser.join();
}

TEST(WorkPoolTest, ANonPositiveSizeStillGivesOneThread) {
  CWorkPool pool(0);
  EXPECT_EQ(pool.Size(), 1);
}

}  // namespace
}  // namespace host
