// The transports' logic without a network: the bounded send queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace host
