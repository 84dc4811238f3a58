// The spin-then-sleep wait (platform/spin_wait.h): a change is never lost,
// whether the waiter spins, sleeps or is on its way from one to the other;
// one Advance wakes every sleeper; what was written before the change is
// seen after it; spin seats are counted process-wide against the CPUs; the
// spin lock lets one thread in at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/spin_wait.h"
#include "tests/promises.h"

namespace {

using namespace std::chrono_literals;
using platform::CWaitWord;

using testing_support::Eventually;

TEST(WaitWordTest, AWaitThatNeedNotWaitOrMustNotWaitReturnsAtOnce) {
  struct Case {
    const char* name;
    std::uint32_t seen;
    std::chrono::nanoseconds spin, timeout;
    bool changed, spun, slept;
  };
  // The word holds 7 throughout.
  const Case cases[] = {
      {"changed already, spinning allowed", 6, 1h, platform::kWaitForever, true, false, false},
      {"changed already, no spin", 6, 0ns, platform::kWaitForever, true, false, false},
      {"unchanged, zero timeout", 7, 1h, 0ns, false, false, false},
      {"unchanged, spins out its timeout", 7, 1h, 1ms, false, true, false},
      {"unchanged, sleeps out its timeout", 7, 0ns, 1ms, false, false, true},
  };
  CWaitWord word(7);
  for (const Case& c : cases) {
    const platform::WaitOutcome w = word.WaitWhile(c.seen, c.spin, c.timeout);
    EXPECT_EQ(w.changed, c.changed) << c.name;
    EXPECT_EQ(w.spun, c.spun) << c.name;
    EXPECT_EQ(w.slept, c.slept) << c.name;
    EXPECT_EQ(w.value, 7u) << c.name;
    EXPECT_EQ(word.Sleepers(), 0) << c.name;
  }
}

// Two threads hand a turn back and forth: each waits for the other's word
// to move. A lost wake-up hangs a round (the 60 s timeout of each wait
// turns that into a failure). With a spin of a few microseconds the waits
// end in every way: while spinning, while going to sleep, asleep.
TEST(WaitWordTest, PingPongLosesNoWakeUpWhetherTheWaiterSpinsOrSleeps) {
  for (const auto spin : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(3us), std::chrono::nanoseconds(1h)}) {
    CWaitWord ping, pong;
    constexpr std::uint32_t kRounds = 3000;
    std::atomic<long> slept{0}, failures{0};
    std::thread other([&] {
      for (std::uint32_t i = 0; i < kRounds; ++i) {
        const auto w = ping.WaitWhile(i, spin, 60s);
        if (!w.changed) failures.fetch_add(1);
        slept.fetch_add(w.slept ? 1 : 0);
        pong.Advance();
      }
    });
    for (std::uint32_t i = 0; i < kRounds; ++i) {
      ping.Advance();
      if (!pong.WaitWhile(i, spin, 60s).changed) failures.fetch_add(1);
    }
    other.join();
    EXPECT_EQ(failures.load(), 0) << "spin " << spin.count() << " ns";
    EXPECT_EQ(ping.Load(), kRounds);
    EXPECT_EQ(pong.Load(), kRounds);
    if (spin == std::chrono::nanoseconds(0)) {
      EXPECT_GT(slept.load(), 0);
    }
    if (spin == std::chrono::nanoseconds(1h)) {
      EXPECT_EQ(slept.load(), 0) << "a waiter with a spin bound of an hour slept";
    }
  }
}

TEST(WaitWordTest, OneAdvanceWakesEverySleeperAndPublishesWhatWasWrittenBefore) {
  constexpr int kWaiters = 8;
  CWaitWord word;
  int payload = 0;  // plain memory: the word's release and acquire order it
  std::vector<int> seen(kWaiters, -1);
  std::vector<platform::WaitOutcome> outcomes(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&, i] {
      outcomes[static_cast<std::size_t>(i)] = word.WaitWhile(0, 0ns);
      seen[static_cast<std::size_t>(i)] = payload;
    });
  ASSERT_TRUE(Eventually([&] { return word.Sleepers() == kWaiters; }));
  payload = 42;
  EXPECT_EQ(word.Advance(), 1u);
  for (std::thread& t : waiters) t.join();
  for (int i = 0; i < kWaiters; ++i) {
    const auto& w = outcomes[static_cast<std::size_t>(i)];
    EXPECT_TRUE(w.changed && w.slept && !w.spun) << "waiter " << i;
    EXPECT_EQ(w.value, 1u) << "waiter " << i;
    EXPECT_EQ(seen[static_cast<std::size_t>(i)], 42) << "waiter " << i;
  }
  EXPECT_EQ(word.Sleepers(), 0);
}

// Changes made while a woken sleeper has not yet left, or after it left
// and before anyone sleeps again, make no system call: a sender that
// pushes many messages to a receiver that slept wakes it once.
TEST(WaitWordTest, ARunOfChangesWakesASleeperWithOneCall) {
  CWaitWord word;
  EXPECT_EQ(word.Advance(), 1u);
  EXPECT_EQ(word.WakeCalls(), 0) << "nobody slept";
  platform::WaitOutcome outcome;
  std::thread sleeper([&] { outcome = word.WaitWhile(1, 0ns); });
  ASSERT_TRUE(Eventually([&] { return word.Sleepers() == 1; }));
  for (int i = 0; i < 100; ++i) word.Advance();
  sleeper.join();
  EXPECT_TRUE(outcome.changed && outcome.slept);
  EXPECT_EQ(word.WakeCalls(), 1);
  word.Advance();
  EXPECT_EQ(word.WakeCalls(), 1) << "nobody sleeps now";
}

TEST(WaitWordTest, PublishedValuesAndTheWrapAreChanges) {
  CWaitWord word(0xFFFFFFFFu);
  EXPECT_EQ(word.Advance(), 0u);  // wraps
  EXPECT_TRUE(word.WaitWhile(0xFFFFFFFFu, 0ns, 0ns).changed);
  word.Publish(5);
  const auto w = word.WaitWhile(0, 0ns, 0ns);
  EXPECT_TRUE(w.changed);
  EXPECT_EQ(w.value, 5u);
}

TEST(SpinSeatTest, ThreadsMaySpinWhileTheSeatsTakenAndClaimsMadeAreAtMostTheCpus) {
  const int before = platform::CSpinSeat::Taken() + platform::CCpuClaim::Made();
  const int cpus = before + 2;
  {
    platform::CSpinSeat a(cpus), b(cpus);
    EXPECT_EQ(platform::CSpinSeat::Taken() + platform::CCpuClaim::Made(), before + 2);
    EXPECT_TRUE(a.MaySpin());
    {
      platform::CSpinSeat c(cpus);
      EXPECT_FALSE(a.MaySpin());
      EXPECT_FALSE(c.MaySpin());
      // A seat counted against more CPUs still may.
      platform::CSpinSeat wide(cpus + 2);
      EXPECT_TRUE(wide.MaySpin());
    }
    EXPECT_TRUE(b.MaySpin());
    {
      // A claimed CPU counts like a seat.
      platform::CCpuClaim claim(1);
      EXPECT_FALSE(a.MaySpin());
    }
    EXPECT_TRUE(a.MaySpin());
    {
      platform::CCpuClaim none(0);
      EXPECT_TRUE(a.MaySpin());
    }
    {
      // A claimed seat adds nothing to the count and follows the same rule:
      // its thread is counted by the claim.
      platform::CSpinSeat claimed(platform::kClaimedCpu, cpus);
      EXPECT_EQ(platform::CSpinSeat::Taken() + platform::CCpuClaim::Made(), before + 2);
      EXPECT_TRUE(claimed.MaySpin());
      platform::CCpuClaim claim(1);
      EXPECT_FALSE(claimed.MaySpin());
      EXPECT_FALSE(a.MaySpin());
    }
    EXPECT_TRUE(a.MaySpin());
  }
  EXPECT_EQ(platform::CSpinSeat::Taken() + platform::CCpuClaim::Made(), before);
  EXPECT_GE(platform::UsableCpus(), 1);
}

// Threads that enter the spin lock at once, more of them than CPUs too:
// every section runs alone (a plain counter loses no increment, and under
// ThreadSanitizer no access races), and what one holder wrote the next sees.
TEST(SpinLockTest, SectionsRunOneAtATime) {
  for (const int threads : {2, 8, 64}) {
    platform::CSpinLock lock;
    long counter = 0;
    int inside = 0, most = 0;
    constexpr int kRounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          platform::CSpinLockHold hold(lock);
          most = std::max(most, ++inside);
          ++counter;
          --inside;
        }
      });
    for (std::thread& w : workers) w.join();
    EXPECT_EQ(counter, static_cast<long>(threads) * kRounds) << threads << " threads";
    EXPECT_EQ(most, 1) << threads << " threads";
  }
}

}  // namespace
