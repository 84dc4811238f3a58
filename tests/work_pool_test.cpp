// The host's thread pool: every thread runs each job once with its own
// index, jobs follow one another, WaitFor times out while a job runs, and
// the pool is not destroyed under a running job; its threads lose no job
// whether they spin or sleep between jobs, sleep once the spin bound has
// passed, and do not spin at all when they outnumber the CPUs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "host/run/work_pool.h"
#include "tests/promises.h"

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

using testing_support::Eventually;

// Many short jobs in a row: threads that sleep between jobs, threads that
// spin through them and threads whose short spin ends around the next
// hand-out all take every job.
TEST(WorkPoolTest, NoJobIsLostWhetherTheThreadsSpinOrSleepBetweenJobs) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds spin;
  };
  for (const Case& c : {Case{"never spins", 0ns}, Case{"spins a few microseconds", 5us}, Case{"spins an hour", 1h}}) {
    WorkPoolOptions options;
    options.threads = 4;
    options.spin = c.spin;
    options.cpus = 64;  // spinning allowed whatever the machine
    CWorkPool pool(options);
    ASSERT_EQ(pool.Size(), 4) << c.name;
    constexpr int kJobs = 300;
    std::atomic<int> calls{0};
    for (int job = 0; job < kJobs; ++job) {
      pool.Start([&](int) { calls.fetch_add(1); });
      ASSERT_TRUE(pool.WaitFor(60s)) << c.name << ", job " << job;
    }
    EXPECT_EQ(calls.load(), 4 * kJobs) << c.name;
    const WorkPoolCounters n = pool.Counters();
    EXPECT_EQ(n.waits, 4L * kJobs) << c.name;
    EXPECT_EQ(n.wokenSpinning + n.wokenFromSleep, n.waits) << c.name;
    EXPECT_EQ(n.spinsRefused, 0) << c.name;
    if (c.spin == 0ns) {
      EXPECT_GT(n.wokenFromSleep, 0) << c.name;
    }
    if (c.spin == 1h) {
      EXPECT_EQ(n.wokenFromSleep, 0) << c.name << ": a thread with an hour's spin slept";
    }
  }
}

// The bound is what an idle pool costs: after it every thread sleeps. The
// time it took is printed (docs/performance.md: asleep 5 to 6 ms after its last job).
TEST(WorkPoolTest, AnIdlePoolSleepsOnceTheSpinBoundHasPassed) {
  WorkPoolOptions options;
  options.threads = 3;  // the default bound
  options.cpus = 64;
  CWorkPool pool(options);
  pool.Start([](int) {});
  ASSERT_TRUE(pool.WaitFor(60s));
  const auto done = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return pool.Counters().sleepingNow == 3; })) << pool.Counters().sleepingNow;
  std::cout << "every thread asleep "
            << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - done).count()
            << " ms after the job (spin bound "
            << std::chrono::duration<double, std::milli>(WorkPoolOptions::kDefaultSpin).count() << " ms)\n";
  // And a sleeping pool still takes the next job, every thread from sleep.
  const long sleptBefore = pool.Counters().wokenFromSleep;
  std::atomic<int> calls{0};
  pool.Start([&](int) { calls.fetch_add(1); });
  ASSERT_TRUE(pool.WaitFor(60s));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(pool.Counters().wokenFromSleep - sleptBefore, 3);
}

// Rest ends the spin at once, even a spin of an hour, and the next job
// still finds every thread.
TEST(WorkPoolTest, ARestingPoolSleepsAtOnceAndTakesTheNextJob) {
  WorkPoolOptions options;
  options.threads = 3;
  options.spin = 1h;
  options.cpus = 64;
  CWorkPool pool(options);
  std::atomic<int> calls{0};
  for (int round = 0; round < 3; ++round) {
    pool.Start([&](int) { calls.fetch_add(1); });
    ASSERT_TRUE(pool.WaitFor(60s)) << "round " << round;
    pool.Rest();
    ASSERT_TRUE(Eventually([&] { return pool.Counters().sleepingNow == 3; })) << "round " << round;
  }
  EXPECT_EQ(calls.load(), 9);
  const WorkPoolCounters n = pool.Counters();
  EXPECT_EQ(n.waits, 9);
  EXPECT_EQ(n.wokenFromSleep, 6);  // the first job found them spinning
}

// More threads than CPUs: none spins, even with a bound of an hour, so
// they are all asleep between jobs.
TEST(WorkPoolTest, ThreadsThatOutnumberTheCpusDoNotSpin) {
  WorkPoolOptions options;
  options.threads = 4;
  options.spin = 1h;
  options.cpus = 2;
  CWorkPool pool(options);
  ASSERT_EQ(pool.Size(), 4);
  for (int job = 0; job < 3; ++job) {
    ASSERT_TRUE(Eventually([&] { return pool.Counters().sleepingNow == 4; })) << "job " << job;
    pool.Start([](int) {});
    ASSERT_TRUE(pool.WaitFor(60s)) << "job " << job;
  }
  const WorkPoolCounters n = pool.Counters();
  EXPECT_EQ(n.waits, 12);
  EXPECT_EQ(n.wokenFromSleep, 12);
  EXPECT_GE(n.spinsRefused, 12);
}

TEST(WorkPoolTest, ANonPositiveSizeStillGivesOneThread) {
  CWorkPool pool(0);
  EXPECT_EQ(pool.Size(), 1);
}

}  // namespace
}  // namespace host
