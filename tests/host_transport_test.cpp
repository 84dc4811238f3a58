// The transports' logic without a network: the bounded send queue and the
// peers' liveness.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/transport/peer_liveness.h"
#include "host/transport/send_queue.h"

namespace host {
namespace {

QueuedSend Send(int destination, std::size_t bytes) {
  return QueuedSend{destination, 11, std::make_shared<const std::vector<BYTE>>(bytes, BYTE{7})};
}

// Waits until `condition` holds: for a state the queue shows, never for a
// time.
template <typename Condition>
void Until(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(SendQueueTest, ASenderWaitsForRoomAndGoesOnOnceASendIsDone) {
  struct Row {
    const char* name;
    SendQueueLimits limits;
    std::vector<std::size_t> before;  // pushed first, all with room
    std::size_t blocked;              // then this one waits
  };
  const Row rows[] = {
      {"the message limit", {2, 1000}, {10, 10}, 10},
      {"the byte limit", {10, 100}, {60, 30}, 20},
      {"a message larger than the byte limit waits until nothing is counted", {10, 100}, {1}, 500},
  };
  for (const Row& r : rows) {
    CSendQueue queue(r.limits, nullptr);
    for (std::size_t i = 0; i < r.before.size(); ++i) ASSERT_TRUE(queue.Push(Send(1, r.before[i]))) << r.name;
    std::atomic<bool> returned{false};
    std::thread sender([&] {
      EXPECT_TRUE(queue.Push(Send(2, r.blocked)));
      returned.store(true);
    });
    Until([&] { return queue.Waiting() == 1; });
    EXPECT_FALSE(returned.load()) << r.name;
    // Taking the queued sends frees nothing: they still count until done.
    EXPECT_EQ(queue.TakeAll().size(), r.before.size()) << r.name;
    EXPECT_EQ(queue.Waiting(), 1) << r.name;
    std::size_t bytes = 0;
    for (std::size_t b : r.before) bytes += b;
    queue.Done(r.before.size(), bytes);
    sender.join();
    EXPECT_TRUE(returned.load()) << r.name;
    EXPECT_EQ(queue.Counted(), 1u) << r.name;
  }
}

TEST(SendQueueTest, CloseReleasesTheWaitingAndRefusesTheRest) {
  CSendQueue queue({1, 1000}, nullptr);
  ASSERT_TRUE(queue.Push(Send(1, 1)));
  std::atomic<bool> pushed{true};
  std::thread sender([&] { pushed.store(queue.Push(Send(1, 1))); });
  Until([&] { return queue.Waiting() == 1; });
  queue.Close();
  sender.join();
  EXPECT_FALSE(pushed.load());
  EXPECT_FALSE(queue.Push(Send(1, 1)));
  EXPECT_EQ(queue.TakeAll().size(), 1u);  // only what came before the close
}

TEST(SendQueueTest, WakesTheWireThreadOnlyForTheFirstOfABatchAndKeepsTheOrder) {
  int wakes = 0;
  CSendQueue queue({100, 1000}, [&] { ++wakes; });
  for (int d = 1; d <= 3; ++d) ASSERT_TRUE(queue.Push(Send(d, 1)));
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(queue.Empty());
  const auto taken = queue.TakeAll();
  ASSERT_EQ(taken.size(), 3u);
  for (int d = 1; d <= 3; ++d) EXPECT_EQ(taken[static_cast<std::size_t>(d - 1)].destination, d);
  EXPECT_TRUE(queue.Empty());
  ASSERT_TRUE(queue.Push(Send(4, 1)));
  EXPECT_EQ(wakes, 2);
}

using namespace std::chrono_literals;

// Every case hears peer 1 at t0 (a keepalive or not) and maybe once more,
// then asks at t0 + `at`.
TEST(PeerLivenessTest, APeerWithKeepalivesIsLostAfterTheSilence) {
  struct Row {
    const char* name;
    std::chrono::milliseconds silence;
    bool keepalive;
    std::chrono::milliseconds laterMessage;  // 0: none
    std::chrono::milliseconds at;
    bool silent;
  };
  const Row rows[] = {
      {"just before the limit", 1000ms, true, 0ms, 999ms, false},
      {"at the limit", 1000ms, true, 0ms, 1000ms, true},
      {"a later message of any kind counts", 1000ms, true, 500ms, 1000ms, false},
      {"silent since the later message", 1000ms, true, 500ms, 1500ms, true},
      {"no keepalive: never judged", 1000ms, false, 0ms, 60000ms, false},
      {"no limit: never judged", 0ms, true, 0ms, 60000ms, false},
  };
  const auto t0 = CPeerLiveness::Clock::time_point{} + 1h;
  for (const Row& r : rows) {
    CPeerLiveness peers(r.silence);
    peers.Heard(1, t0, r.keepalive);
    if (r.laterMessage.count() > 0) peers.Heard(1, t0 + r.laterMessage, false);
    EXPECT_EQ(peers.SilentTooLong(1, t0 + r.at), r.silent) << r.name;
    EXPECT_FALSE(peers.SilentTooLong(2, t0 + r.at)) << r.name << ": a peer never heard";
  }
}

TEST(PeerLivenessTest, ThoseJudgedLostStayLostAndAreNamedOnce) {
  const auto t0 = CPeerLiveness::Clock::time_point{} + 1h;
  CPeerLiveness peers(1000ms);
  for (int p = 1; p <= 3; ++p) peers.Heard(p, t0, true);
  peers.Heard(2, t0 + 800ms, false);
  EXPECT_EQ(peers.JudgeLost({1, 2, 3}, t0 + 1000ms), (std::vector<int>{1, 3}));
  EXPECT_EQ(peers.JudgeLost({1, 2, 3}, t0 + 1100ms), std::vector<int>{});
  EXPECT_EQ(peers.JudgeLost({1, 3}, t0 + 1800ms), std::vector<int>{});  // 2 is not asked about
  peers.Heard(1, t0 + 1900ms, true);  // a lost peer heard again stays lost
  EXPECT_TRUE(peers.Lost(1));
  EXPECT_EQ(peers.JudgeLost({2}, t0 + 1800ms), (std::vector<int>{2}));
  EXPECT_EQ(peers.LostCount(), 3u);
}

}  // namespace
}  // namespace host
