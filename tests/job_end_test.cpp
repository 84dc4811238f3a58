// The job's end without a network: CJobEnd stepped by hand through rounds,
// its requests to the wire recorded.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/transport/job_end.h"
#include "host/transport/node_messages.h"
#include "host/transport/peer_liveness.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// What the job's end asked of the wire, in order, one word each.
class RecordingWire final : public CJobEndWire {
 public:
  // Each kind becomes one word with its destination, so a release to node 1 is logged as
  // "release->1". A kind outside the three shows as "?" and fails the comparison in the test.
  void PostControl(int destination, BYTE kind) override {
    const char* name = kind == kGoodbyeKind ? "goodbye" : kind == kLeavingKind ? "leaving" : kind == kReleaseKind ? "release" : "?";
    Note(std::string(name) + "->" + std::to_string(destination));
  }
  void CloseSends() override { Note("close-sends"); }
  // Every close is logged, but closedReason keeps the first reason that is not empty. A later
  // close, such as the one in the ending sequence, therefore cannot overwrite what the tests
  // compare.
  void CloseReceive(const std::string& reason) override {
    Note("close-receive");
    if (!reason.empty() && closedReason.empty()) closedReason = reason;
  }
  bool Arriving(int peer) const override { return arriving.count(peer) != 0; }
  // Returns what the test put in finalizeError. Left unset, it stands for success, which is how
  // the master's normal end comes to expect finalized to be true.
  std::string Finalize() override {
    Note("finalize");
    return finalizeError;
  }
  void Ended() override { Note("ended"); }

  // Reading empties the log, so each expectation covers just the steps since the previous call.
  // Clearing the stream also brings its write position back to 0, which Note relies on to leave
  // out the leading space.
  std::string Took() {
    std::string t = m_log.str();
    m_log.str("");
    return t;
  }
  std::string closedReason;
  std::string finalizeError;
  std::set<int> arriving;  // peers with a message half received

 private:
  void Note(const std::string& word) { m_log << (m_log.tellp() > 0 ? " " : "") << word; }
  std::ostringstream m_log;
};

// A master of two workers, or a worker, stepped by hand through rounds at
// times it is given.
class JobEndTest : public ::testing::Test {
 protected:
  using Clock = CJobEnd::Clock;
  static constexpr std::chrono::milliseconds kSilence{1000};

  // A round with just the time and the finish deadline set; the other fields keep their JobRound
  // defaults. The deadline is fixed at t0 + 5 s whatever t is, so rounds at different times share
  // it.
  JobRound At(std::chrono::milliseconds t) const {
    JobRound r;
    r.now = t0 + t;
    r.finishDeadline = t0 + 5s;
    return r;
  }
  // The same round once the program has asked to finish and its messages are out, except those to
  // lost nodes. Tests then change single fields, such as sendsInFlight, to hold one step back.
  JobRound Finishing(std::chrono::milliseconds t) const {
    JobRound r = At(t);
    r.finishRequested = true;
    r.sentExceptToLost = true;
    return r;
  }

  // An hour after the clock's epoch, so that times before the start, such as t0 - 10s and t0 -
  // 600ms, are still after the epoch.
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  // Tracking starts 10 s before t0, ten times the silence limit, yet a peer that no test reported
  // with Heard is not expected to be lost: the deadline test wants an empty lost list for such a
  // worker.
  CPeerLiveness peers{kSilence, t0 - 10s};
  RecordingWire wire;
  // The tests step up to two of these bounds: 300 ms ends the master's roll call, and 200 ms ends
  // a worker's wait for its leaving message to go out. 250 ms is the keepalive interval, and the
  // silence limit is the one peers uses.
  JobEndTimes times{300ms, 200ms, kSilence, 250ms};
};

// What arrives: the transport's own kinds go to the machine, the rest to
// Receive while the job delivers; a worker hears only the master.
TEST_F(JobEndTest, ArrivalsGoToTheMachineOrToReceive) {
  struct Row {
    const char* name;
    int rank;
    int source;
    int kind;
    // What Arrived must return: true hands the message on to Receive, false means it was taken or
    // dropped here.
    bool delivered;
    bool heard;
  } rows[] = {
      {"master: a band result", 0, 2, static_cast<int>(CMessageKind::kBandResult), true, true},
      {"master: a keepalive", 0, 1, kAliveKind, false, true},
      {"master: a goodbye", 0, 1, kGoodbyeKind, false, true},
      {"master: a leaving", 0, 2, kLeavingKind, false, true},
      {"a kind beyond a byte", 0, 1, 0x100, false, false},
      {"a negative kind", 0, 1, -1, false, false},
      {"worker: the master's work order", 1, 0, static_cast<int>(CMessageKind::kWorkOrder), true, true},
      {"worker: another worker's message", 1, 2, static_cast<int>(CMessageKind::kWorkOrder), false, false},
      {"worker: a release", 1, 0, kReleaseKind, false, true},
  };
  for (const Row& row : rows) {
    // A fresh tracker and machine for each row, so a peer heard in one row cannot count as heard
    // in the next.
    CPeerLiveness heard{kSilence, t0 - 10s};
    CJobEnd end(row.rank, 3, times, heard);
    EXPECT_EQ(end.Arrived(row.source, row.kind, t0), row.delivered) << row.name;
    // The tracker starts at t0 - 10s, so word since t0 can come only from the Arrived call above.
    // Kinds outside a byte, and another worker's message to a worker, must not count as a sign of
    // life.
    EXPECT_EQ(heard.HeardSince(row.source, t0), row.heard) << row.name;
  }
  // A goodbye and a leaving count for the end: with both workers accounted
  // for, the master releases them at once.
  CJobEnd master(0, 3, times, peers);
  master.Arrived(1, kGoodbyeKind, t0);
  master.Arrived(2, kGoodbyeKind, t0);
  master.Advance(Finishing(10ms), wire);
  EXPECT_EQ(wire.Took(), "close-sends release->1 release->2");
  // A release lets the worker finalize; once ended nothing goes to Receive.
  CJobEnd worker(1, 3, times, peers);
  worker.Advance(Finishing(0ms), wire);
  EXPECT_EQ(wire.Took(), "close-sends goodbye->0");
  worker.Arrived(0, kReleaseKind, t0);
  worker.Advance(Finishing(20ms), wire);
  EXPECT_EQ(worker.GetPhase(), CJobEnd::Phase::kEnded);
  // The same source and kind were delivered in the table above, so it is the ended phase that
  // makes the difference.
  EXPECT_FALSE(worker.Arrived(0, static_cast<int>(CMessageKind::kWorkOrder), t0 + 30ms));
}

TEST_F(JobEndTest, TheMasterReleasesTheWorkersOnceBothSaidGoodbyeThenFinalizes) {
  CJobEnd end(0, 3, times, peers);
  end.Advance(At(0ms), wire);
  EXPECT_EQ(wire.Took(), "");
  end.Goodbye(1);
  end.Advance(Finishing(10ms), wire);
  EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kDraining);  // worker 2 has not said goodbye
  end.Goodbye(2);
  // The round is kept and its time stays at 20 ms, so the steps below are caused by sendsInFlight
  // and not by time passing.
  JobRound releasing = Finishing(20ms);
  end.Advance(releasing, wire);
  EXPECT_EQ(wire.Took(), "close-sends release->1 release->2");
  releasing.sendsInFlight = true;
  end.Advance(releasing, wire);
  EXPECT_EQ(wire.Took(), "");  // the releases are still on their way
  releasing.sendsInFlight = false;
  end.Advance(releasing, wire);
  // CloseSends comes a second time here, after the one before the releases, so a wire must accept
  // being closed twice. Ended comes last.
  EXPECT_EQ(wire.Took(), "finalize close-sends close-receive ended");
  EXPECT_TRUE(end.Result().finalized);
  EXPECT_TRUE(end.Result().silent.empty());
}

TEST_F(JobEndTest, AtTheDeadlineTheMasterNamesTheWorkersWithoutGoodbyeAndFinalizesNothing) {
  CJobEnd end(0, 3, times, peers);
  end.Goodbye(2);
  end.Advance(Finishing(4999ms), wire);
  EXPECT_EQ(wire.Took(), "");
  end.Advance(Finishing(5000ms), wire);
  // Neither a release nor a finalize appears. At 4999 ms nothing had happened, so the deadline
  // itself, at exactly 5000 ms, counts as reached.
  EXPECT_EQ(wire.Took(), "close-sends close-sends close-receive ended");
  EXPECT_FALSE(end.Result().finalized);
  // The two lists differ: silent holds the workers that owe a goodbye, while lost holds those
  // given up for their silence. Worker 1 was never reported as heard, so it is in the first alone.
  EXPECT_EQ(end.Result().silent, std::vector<int>{1});
  EXPECT_TRUE(end.Result().lost.empty());
}

TEST_F(JobEndTest, AWorkerLostDuringTheRunIsNamedAndNotWaitedFor) {
  CJobEnd end(0, 3, times, peers);
  peers.Heard(1, t0, true);
  peers.Heard(2, t0, true);
  peers.Heard(2, t0 + 900ms, false);
  // Worker 1's last word is exactly 1000 ms old, which already reaches kSilence; worker 2's is 100
  // ms old. No finish was requested, so the loss is noticed while the job still runs.
  end.Advance(At(1000ms), wire);
  EXPECT_EQ(wire.Took(), "close-receive");
  EXPECT_EQ(wire.closedReason, "no word from node 1 for 1 s (its machine or its link is down, or it is stopped)");
  end.Goodbye(2);
  end.Advance(Finishing(1100ms), wire);  // long before the deadline
  EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kEnded);
  EXPECT_EQ(end.Result().silent, std::vector<int>{1});
  EXPECT_EQ(end.Result().lost, std::vector<int>{1});
}

TEST_F(JobEndTest, AWorkerSaysGoodbyeOnceItsSendsAreOutAndFinalizesWhenReleased) {
  CJobEnd end(1, 3, times, peers);
  // One round at a fixed time, with one condition lifted per step: first the sends in flight, then
  // the queue. The goodbye must wait for both, since sends are closed just before it is posted.
  JobRound r = Finishing(0ms);
  r.sendsInFlight = true;
  end.Advance(r, wire);
  EXPECT_EQ(wire.Took(), "");
  r.sendsInFlight = false;
  r.queueEmpty = false;
  end.Advance(r, wire);
  EXPECT_EQ(wire.Took(), "");  // still something queued
  r.queueEmpty = true;
  end.Advance(r, wire);
  EXPECT_EQ(wire.Took(), "close-sends goodbye->0");
  end.Advance(r, wire);
  EXPECT_EQ(wire.Took(), "");  // not released yet
  end.Released();
  wire.finalizeError = "MPI_Finalize failed: no";
  end.Advance(r, wire);
  // A failed finalize does not stop the ending: sends and receive are still closed and Ended still
  // comes. The failure shows in the result, as finalized staying false and as its error text.
  EXPECT_EQ(wire.Took(), "finalize close-sends close-receive ended");
  EXPECT_FALSE(end.Result().finalized);
  EXPECT_EQ(end.Result().error, "MPI_Finalize failed: no");
}

TEST_F(JobEndTest, AWorkerThatLosesTheMasterEnds) {
  CJobEnd end(2, 3, times, peers);
  peers.Heard(0, t0, true);
  end.Advance(At(999ms), wire);
  EXPECT_EQ(wire.Took(), "");
  // 999 ms of silence is tolerated and 1000 ms is not. Unlike a master that loses one worker and
  // carries on, the worker ends in this same round, without a finish request.
  end.Advance(At(1000ms), wire);
  EXPECT_TRUE(end.Result().masterLost);
  EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kEnded);
  EXPECT_NE(end.Result().error.find("no word from the master for 1 s"), std::string::npos) << end.Result().error;
}

TEST_F(JobEndTest, WhenTheLauncherEndsTheJobAWorkerSaysItIsLeaving) {
  CJobEnd end(1, 3, times, peers);
  JobRound r = At(0ms);
  r.terminationNoted = true;
  r.sendsInFlight = true;
  end.Advance(r, wire);
  // The leaving message goes out although sends are still in flight, whereas a goodbye would wait
  // for them. Receive is closed in the same round, with the reason checked below.
  EXPECT_EQ(wire.Took(), "close-sends leaving->0 close-receive");
  EXPECT_EQ(wire.closedReason, "the launcher is ending the job");
  r.now = t0 + 199ms;
  end.Advance(r, wire);
  EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kRollCall);  // its kLeaving is still on its way
  r.now = t0 + 200ms;
  // sendsInFlight was never cleared, so this end comes from the 200 ms bound alone: a message that
  // is stuck cannot hold the worker longer.
  end.Advance(r, wire);
  EXPECT_TRUE(end.Result().terminated);
  EXPECT_FALSE(end.Result().finalized);
}

// The launcher ends the job (keepalives every 250 ms): the master names only
// the workers that went silent, and waits no longer than it must.
TEST_F(JobEndTest, TheMastersRollCallNamesOnlyTheSilentWorkers) {
  CJobEnd end(0, 3, times, peers);
  // 600 ms is more than two keepalive intervals of 250 ms, though still under the 1000 ms silence
  // limit. Worker 2's 100 ms is less than one interval, so the roll call waits for it and not for
  // worker 1.
  peers.Heard(1, t0 - 600ms, true);
  peers.Heard(2, t0 - 100ms, true);
  JobRound r = At(0ms);
  r.terminationNoted = true;
  end.Advance(r, wire);
  EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kRollCall);  // worker 2 was heard lately: it may still answer
  peers.Heard(2, t0 + 100ms, false);                      // it does: anything after the start counts
  r.now = t0 + 100ms;
  end.Advance(r, wire);
  EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kEnded);
  EXPECT_TRUE(end.Result().terminated);
  EXPECT_EQ(end.Result().silent, std::vector<int>{1});
  // The silence runs to the round that ends the roll call: from t0 - 600 ms to t0 + 100 ms is 700
  // ms, hence 0.7 s.
  const std::string verdict = "the launcher is ending the job; no word from node 1 for 0.7 s: it died or is stopped";
  EXPECT_EQ(wire.closedReason, verdict);
  EXPECT_EQ(end.Result().terminationReason, verdict);
}

TEST_F(JobEndTest, TheRollCallSparesAWorkerWhoseResultIsOnItsWay) {
  struct Row {
    const char* name;
    // When false, the master has had no notice from the launcher and learns of the end from a
    // worker's leaving message, which is why that row expects a reason naming node 2.
    bool terminationNoted;
    std::vector<int> leaving;
    // When the roll call must be over, counted from t0; 0 means within the first Advance.
    std::chrono::milliseconds endsAt;
    const char* reason;
  };
  const Row rows[] = {
      {"a result half received", true, {2}, 300ms,
       "the launcher is ending the job (it was interrupted, or a process outside the worker nodes failed)"},
      {"every worker leaving", true, {1, 2}, 0ms,
       "the launcher is ending the job (it was interrupted, or a process outside the worker nodes failed)"},
      {"a worker ended before the master hears of it", false, {2}, 300ms, "node 2 is being ended by a signal"},
  };
  for (const Row& r : rows) {
    RecordingWire w;
    // Worker 1 was last heard 600 ms ago, as in the test before, where that made it silent. Here a
    // message from it is half received, so it must be waited for until 300 ms and not be named.
    w.arriving = {1};
    CPeerLiveness p(kSilence, t0 - 10s);
    p.Heard(1, t0 - 600ms, true);
    CJobEnd end(0, 3, times, p);
    for (int worker : r.leaving) end.Leaving(worker);
    JobRound round = At(0ms);
    round.terminationNoted = r.terminationNoted;
    end.Advance(round, w);
    // Steps to 299 ms, where the roll call must still be held, then to 300 ms, where it must end.
    if (r.endsAt > 0ms) {
      round.now = t0 + r.endsAt - 1ms;
      end.Advance(round, w);
      EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kRollCall) << r.name;
      round.now = t0 + r.endsAt;
      end.Advance(round, w);
    }
    EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kEnded) << r.name;
    EXPECT_TRUE(end.Result().terminated) << r.name;
    EXPECT_TRUE(end.Result().silent.empty()) << r.name;
    EXPECT_EQ(w.closedReason, r.reason) << r.name;
  }
}

TEST_F(JobEndTest, AMasterEndingTheJobWhenTheLauncherEndsItHoldsTheRollCallToo) {
  CJobEnd end(0, 3, times, peers);
  peers.Heard(1, t0, true);
  peers.Heard(2, t0, true);
  // Neither worker has said goodbye, so the master stays in the drain, and the notice 10 ms later
  // finds it there. Both workers were heard at t0, recently enough to be waited for.
  end.Advance(Finishing(0ms), wire);
  ASSERT_EQ(end.GetPhase(), CJobEnd::Phase::kDraining);
  JobRound r = Finishing(10ms);
  r.terminationNoted = true;
  end.Advance(r, wire);
  EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kRollCall);
  // A worker in the same place leaves at once.
  CJobEnd worker(1, 3, times, peers);
  worker.Advance(Finishing(0ms), wire);
  // Nothing is in flight in this round, so the worker need not use the 200 ms it is allowed for
  // its leaving message.
  worker.Advance(r, wire);
  EXPECT_TRUE(worker.Result().terminated);
}

TEST_F(JobEndTest, AFailureEndsTheDrainAtOnce) {
  CJobEnd end(0, 3, times, peers);
  end.Fail("MPI_Isend failed: gone");
  // The first failure is the one reported; this later one must not replace it.
  end.Fail("a later failure");
  // No goodbye has come and the deadline is 5 s away, so the failure alone must end the drain in
  // its first round.
  end.Advance(Finishing(0ms), wire);
  EXPECT_EQ(end.GetPhase(), CJobEnd::Phase::kEnded);
  EXPECT_EQ(end.Result().error, "MPI_Isend failed: gone");
  EXPECT_FALSE(end.Result().finalized);
}

}  // namespace
}  // namespace host
