// The parts of a transport with a communication thread, without a network:
// what its thread and the others tell each other (CCommControl), when it
// sends keepalives, and the endpoints over its two queues.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/transport/comm_control.h"
#include "host/transport/keepalives.h"
#include "host/transport/queued_endpoints.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0 = Clock::time_point{} + 1h;

TEST(CommControlTest, TheStartIsHungUntilTheThreadSaysHowItWent) {
  struct Row {
    const char* name;
    int said;  // 0: nothing, 1: Started, 2: StartFailed
    CCommControl::StartResult expected;
    const char* error;
  } rows[] = {
      {"nothing yet", 0, CCommControl::StartResult::kHung, ""},
      {"started", 1, CCommControl::StartResult::kStarted, ""},
      {"failed", 2, CCommControl::StartResult::kFailed, "MPI_Init_thread failed: no"},
  };
  for (const Row& row : rows) {
    CCommControl control(500ms, 200ms, t0);
    if (row.said == 1) control.Started();
    if (row.said == 2) control.StartFailed("MPI_Init_thread failed: no");
    std::string error;
    EXPECT_EQ(control.WaitStart(0ms, &error), row.expected) << row.name;
    EXPECT_EQ(error, row.error) << row.name;
  }
}

TEST(CommControlTest, AStartFromAnotherThreadEndsTheWait) {
  CCommControl control(500ms, 200ms, t0);
  std::thread comm([&] { control.Started(); });
  std::string error;
  EXPECT_EQ(control.WaitStart(std::chrono::minutes(10), &error), CCommControl::StartResult::kStarted);
  comm.join();
}

TEST(CommControlTest, RequestsKeepTheFirstFinishDeadlineAndTheAbortCode) {
  CCommControl control(500ms, 200ms, t0);
  EXPECT_FALSE(control.Requests().finish);
  control.RequestFinish(t0 + 5s);
  control.RequestFinish(t0 + 9s);
  control.RequestAbort(7);
  CommRequests r = control.Requests();
  EXPECT_TRUE(r.finish);
  EXPECT_EQ(r.finishDeadline, t0 + 5s);
  EXPECT_TRUE(r.abort);
  EXPECT_EQ(r.abortCode, 7);
  EXPECT_FALSE(r.leave);
  control.RequestLeave();
  EXPECT_TRUE(control.Requests().leave);
}

// Idle, asked to sleep an hour, returns at once for every reason to run a
// round (a missed one hangs the test).
TEST(CommControlTest, IdleReturnsForEveryReasonToRunARound) {
  struct Row {
    const char* name;
    bool ready;
    int request;  // 0 none, 1 finish, 2 abort, 3 leave
    bool seenFinish;
  } rows[] = {
      {"sends queued", true, 0, false},
      {"a finish not seen yet", false, 1, false},
      {"abort", false, 2, true},
      {"leave", false, 3, false},
  };
  for (const Row& row : rows) {
    CCommControl control(500ms, 200ms, t0);
    if (row.request == 1) control.RequestFinish(t0);
    if (row.request == 2) control.RequestAbort(1);
    if (row.request == 3) control.RequestLeave();
    CommRequests seen;
    seen.finish = row.seenFinish;
    int asked = 0;
    control.Idle(std::chrono::hours(1), seen, [&] {
      ++asked;
      return row.ready;
    });
    EXPECT_GE(asked, 1) << row.name;
  }
}

// The thread asleep in Idle (an hour) is woken by a send or a request that
// comes while it sleeps; whether it was asleep yet or not, it returns.
TEST(CommControlTest, ASendOrARequestWakesTheIdleThread) {
  for (int how = 0; how < 2; ++how) {
    CCommControl control(500ms, 200ms, t0);
    std::atomic<bool> queued{false};
    std::thread comm([&] { control.Idle(std::chrono::hours(1), CommRequests{}, [&] { return queued.load(); }); });
    if (how == 0) {
      queued.store(true);
      control.WakeForSends();
    } else {
      control.RequestFinish(t0);
    }
    comm.join();
  }
}

TEST(CommControlTest, TheEndsResultDropsTheTerminationReasonTheRunSaid) {
  for (const bool taken : {false, true}) {
    CCommControl control(500ms, 200ms, t0);
    EXPECT_FALSE(control.WaitEnded(0ms).has_value());
    EXPECT_TRUE(control.SetClosedReason("no word from node 2"));
    EXPECT_FALSE(control.SetClosedReason("later"));
    if (taken) {
      EXPECT_EQ(control.TakeClosedReason(), "no word from node 2");
    }
    JobEndResult result;
    result.terminated = true;
    result.terminationReason = "no word from node 2";
    control.Ended(result);
    const std::optional<JobEndResult> got = control.WaitEnded(0ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->terminated);
    EXPECT_EQ(got->terminationReason, taken ? "" : "no word from node 2") << taken;
  }
}

TEST(CommControlTest, TheThreadsExitEndsTheWaitForIt) {
  CCommControl control(500ms, 200ms, t0);
  EXPECT_FALSE(control.WaitThreadLeft(0ms));
  std::thread comm([&] { control.ThreadLeft(); });
  EXPECT_TRUE(control.WaitThreadLeft(std::chrono::minutes(10)));
  comm.join();
}

// Roll call 500 ms, stuck after 200 ms: a round that began at `round` and
// the termination first seen at t0, asked at `at`.
TEST(CommControlTest, AThreadStuckPastTheRollCallIsUnanswered) {
  struct Row {
    std::chrono::milliseconds round, at;
    std::optional<std::chrono::milliseconds> unanswered;
    bool pastRollCall;
  } rows[] = {
      {0ms, 0ms, std::nullopt, false},      // the termination just seen
      {0ms, 699ms, std::nullopt, false},    // not yet the roll call and then some
      {0ms, 700ms, 700ms, false},           // stuck since t0
      {0ms, 701ms, 701ms, true},
      {600ms, 750ms, std::nullopt, false},  // the thread runs rounds: its roll call decides
      {600ms, 800ms, 200ms, false},
  };
  for (const Row& row : rows) {
    CCommControl control(500ms, 200ms, t0);
    control.RoundAt(t0 + row.round);
    EXPECT_FALSE(control.Unanswered(t0).has_value());  // seen first now
    const std::optional<Clock::duration> got = control.Unanswered(t0 + row.at);
    EXPECT_EQ(got.has_value(), row.unanswered.has_value()) << row.round.count() << " " << row.at.count();
    if (got && row.unanswered) {
      EXPECT_EQ(*got, *row.unanswered);
    }
    EXPECT_EQ(control.StuckPastRollCall(t0 + row.at), row.pastRollCall) << row.round.count() << " " << row.at.count();
  }
}

TEST(KeepalivesTest, OneAnIntervalToEachPeerOneInFlightNoneToTheLost) {
  CPeerLiveness liveness(1000ms, t0);
  CKeepalives keepalives(250ms);
  const std::vector<int> peers{1, 2, 3};
  EXPECT_EQ(keepalives.Due(t0, peers, liveness), (std::vector<int>{1, 2, 3}));  // the first look sends
  EXPECT_EQ(keepalives.Due(t0 + 100ms, peers, liveness), std::vector<int>{});  // within the interval
  EXPECT_EQ(keepalives.Due(t0 + 250ms, peers, liveness), std::vector<int>{});  // all still in flight
  keepalives.Completed(2);
  EXPECT_EQ(keepalives.Due(t0 + 400ms, peers, liveness), std::vector<int>{});  // 150 ms since the last look
  EXPECT_EQ(keepalives.Due(t0 + 500ms, peers, liveness), (std::vector<int>{2}));
  liveness.Heard(3, t0, true);
  ASSERT_EQ(liveness.JudgeLost({3}, t0 + 1000ms), (std::vector<int>{3}));
  keepalives.Completed(1);
  keepalives.Completed(3);
  EXPECT_EQ(keepalives.Due(t0 + 1000ms, peers, liveness), (std::vector<int>{1}));
}

TEST(KeepalivesTest, AnIntervalOfZeroSendsNone) {
  CPeerLiveness liveness(0ms, t0);
  CKeepalives keepalives(0ms);
  EXPECT_EQ(keepalives.Due(t0, {0}, liveness), std::vector<int>{});
  EXPECT_EQ(keepalives.Due(t0 + 1h, {0}, liveness), std::vector<int>{});
}

TEST(QueuedEndpointsTest, SendsGoToTheQueueAndArrivalsComeFromTheOther) {
  CSendQueue sends({100, 1 << 20}, nullptr);
  CMessageQueue received;
  CCommControl control(500ms, 200ms, t0);
  std::vector<std::chrono::milliseconds> asked;
  CQueuedMaster master(3, sends, received, control, [&](std::chrono::milliseconds wait) {
    asked.push_back(wait);
    return 0ms;  // so that the empty queue below answers at once
  });
  CQueuedWorker worker(2, sends, received);

  EXPECT_EQ(master.WorkerIds(), (std::vector<WORD>{1, 2}));
  EXPECT_EQ(worker.NodeId(), 2);
  CNodeMessage order;
  order.kind = CMessageKind::kWorkOrder;
  order.data = {1, 2, 3};
  master.Broadcast(order);
  CNodeMessage result;
  result.kind = CMessageKind::kBandResult;
  result.data = {9};
  worker.Send(result);
  const std::deque<QueuedSend> queued = sends.TakeAll();
  ASSERT_EQ(queued.size(), 3u);
  EXPECT_EQ(queued[0].destination, 1);
  EXPECT_EQ(queued[1].destination, 2);
  EXPECT_EQ(queued[0].payload, queued[1].payload) << "a broadcast shares one copy";
  EXPECT_EQ(*queued[0].payload, order.data);
  EXPECT_EQ(queued[0].kind, static_cast<BYTE>(CMessageKind::kWorkOrder));
  EXPECT_EQ(queued[2].destination, 0);
  EXPECT_EQ(queued[2].kind, static_cast<BYTE>(CMessageKind::kBandResult));
  EXPECT_EQ(*queued[2].payload, result.data);

  CNodeMessage out;
  EXPECT_EQ(master.Receive(std::chrono::hours(1), &out), CReceiveStatus::kTimeout);
  EXPECT_EQ(asked, (std::vector<std::chrono::milliseconds>{std::chrono::hours(1)}));
  received.Push(result);
  EXPECT_EQ(worker.Receive(0ms, &out), CReceiveStatus::kMessage);
  EXPECT_EQ(out.data, result.data);

  control.SetClosedReason("no word from node 1");
  EXPECT_EQ(master.ClosedReason(), "no word from node 1");
  sends.Close();
  worker.Send(result);  // dropped, not blocked
  EXPECT_TRUE(sends.Empty());
}

}  // namespace
}  // namespace host
