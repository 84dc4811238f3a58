// The transports without a network: the host's node messages, the
// in-process network, the bounded send queue and the peers' liveness (the
// job's end: job_end_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "host/transport/in_process_transport.h"
#include "host/transport/node_messages.h"
#include "host/transport/peer_liveness.h"
#include "host/transport/send_queue.h"
#include "platform/spin_wait.h"

namespace host {
namespace {

using namespace std::chrono_literals;

// --- host messages and the in-process transport ------------------------------

TEST(NodeMessagesTest, GoldenBytes) {
  CByteArray three;
  const BYTE bytes[] = {9, 8, 7};
  three.Append(bytes, 3);
  struct Row {
    const char* name;
    CNodeMessage message;
    CMessageKind kind;
    WORD node;
    std::vector<BYTE> payload;
  };
  const Row rows[] = {
      {"hello, named", MakeHelloMessage(3, 70000), CMessageKind::kHello, 3,
       {0x70, 0x11, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"hello, an offer bound to 2 of 16 CPUs", MakeHelloMessage(3, 8, true, {2, 16}), CMessageKind::kHello, 3,
       {8, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0}},
      {"progress", MakeProgressMessage(4, -2, 107), CMessageKind::kProgress, 4, {0xFE, 0xFF, 0xFF, 0xFF, 0x6B, 0, 0, 0}},
      {"elapsed 0.1 s", MakeElapsedMessage(5, 0.1), CMessageKind::kElapsed, 5,
       {0x9A, 0x99, 0x99, 0x99, 0x99, 0x99, 0xB9, 0x3F}},
      {"work order of plugin 1000", MakeWorkOrderMessage(1000, three), CMessageKind::kWorkOrder, 0, {0xE8, 0x03, 9, 8, 7}},
      {"band result, as given", MakeBandResultMessage(6, three), CMessageKind::kBandResult, 6, {9, 8, 7}},
      {"failed", MakeFailedMessage(7, "no"), CMessageKind::kNodeFailed, 7, {'n', 'o'}},
      {"node done", MakeBareMessage(CMessageKind::kNodeDone, 8), CMessageKind::kNodeDone, 8, {}},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.message.kind, r.kind) << r.name;
    EXPECT_EQ(r.message.wNode, r.node) << r.name;
    EXPECT_EQ(r.message.data, r.payload) << r.name;
  }
}

TEST(NodeMessagesTest, PayloadsRoundTripAndWrongSizesAreRefused) {
  int index = 0, percent = 0;
  double seconds = 0;
  DWORD bands = 0;
  ASSERT_TRUE(ReadProgressMessage(MakeProgressMessage(3, -2, 107), &index, &percent));
  EXPECT_EQ(index, -2);
  EXPECT_EQ(percent, 107);
  ASSERT_TRUE(ReadElapsedMessage(MakeElapsedMessage(3, 0.1), &seconds));
  EXPECT_EQ(seconds, 0.1);
  ASSERT_TRUE(ReadHelloMessage(MakeHelloMessage(3, 70000), &bands));
  EXPECT_EQ(bands, 70000u);
  bool offer = true;
  ASSERT_TRUE(ReadHelloMessage(MakeHelloMessage(3, 8), &bands, &offer));
  EXPECT_FALSE(offer);
  ASSERT_TRUE(ReadHelloMessage(MakeHelloMessage(3, 8, true), &bands, &offer));
  EXPECT_TRUE(offer);
  CNodeMessage shortHello = MakeHelloMessage(3, 8);
  shortHello.data.resize(4);
  EXPECT_FALSE(ReadHelloMessage(shortHello, &bands));
  // The binding travels after the band count and the flags.
  const CNodeMessage bound = MakeHelloMessage(3, 1, true, {1, 15});
  EXPECT_EQ(bound.data, (std::vector<BYTE>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 15, 0, 0, 0}));
  host::WorkerBinding binding;
  ASSERT_TRUE(ReadHelloMessage(bound, &bands, &offer, &binding));
  EXPECT_EQ(binding.cpus, 1u);
  EXPECT_EQ(binding.launcherCpus, 15u);
  EXPECT_TRUE(binding.Limited());
  EXPECT_FALSE((host::WorkerBinding{4, 4}).Limited());
  EXPECT_FALSE((host::WorkerBinding{1, 0}).Limited());
  CByteArray order;
  const BYTE bytes[] = {9, 8, 7};
  order.Append(bytes, 3);
  const CNodeMessage work = MakeWorkOrderMessage(1000, order);
  EXPECT_EQ(work.data, (std::vector<BYTE>{0xE8, 0x03, 9, 8, 7}));
  WORD id = 0;
  CByteArray back;
  ASSERT_TRUE(ReadWorkOrderMessage(work, &id, &back));
  EXPECT_EQ(id, 1000);
  ASSERT_EQ(back.GetSize(), 3);
  EXPECT_EQ(back[2], 7);

  CNodeMessage shortProgress = MakeProgressMessage(3, 1, 2);
  shortProgress.data.pop_back();
  EXPECT_FALSE(ReadProgressMessage(shortProgress, &index, &percent));
  EXPECT_FALSE(ReadElapsedMessage(MakeProgressMessage(3, 1, 2), &seconds));  // wrong kind
  CNodeMessage shortWork = MakeBareMessage(CMessageKind::kWorkOrder, 0);
  shortWork.data = {1};
  EXPECT_FALSE(ReadWorkOrderMessage(shortWork, &id, &back));
}

TEST(NodeMessagesTest, PeekBandResultReadsTheHeaderOnly) {
  std::vector<BYTE> header(32, 0);
  header[0] = 5;                 // dwBand
  header[8] = 2;                 // wNodeId
  header[10] = 1;                // wIndex
  header[16] = 1;                // bLast
  const auto peek = PeekBandResult(header);
  ASSERT_TRUE(peek.has_value());
  EXPECT_EQ(peek->dwBand, 5u);
  EXPECT_EQ(peek->wNodeId, 2);
  EXPECT_EQ(peek->wIndex, 1);
  EXPECT_TRUE(peek->bLast);
  header.resize(31);
  EXPECT_FALSE(PeekBandResult(header).has_value());
}

TEST(InProcessTransportTest, CopiesBytesKeepsOrderAndBroadcasts) {
  CInProcessNetwork net(3);
  EXPECT_EQ(net.Master().WorkerIds(), (std::vector<WORD>{1, 2, 3}));
  CNodeMessage m = MakeBareMessage(CMessageKind::kBandResult, 99);
  m.data = {1, 2, 3};
  net.Worker(1).Send(m);
  m.data[0] = 42;  // the sender reuses its buffer
  net.Worker(1).Send(m);
  CNodeMessage got;
  ASSERT_EQ(net.Master().Receive(1s, &got), CReceiveStatus::kMessage);
  EXPECT_EQ(got.wNode, 2);  // the transport names the sender
  EXPECT_EQ(got.data, (std::vector<BYTE>{1, 2, 3}));
  ASSERT_EQ(net.Master().Receive(1s, &got), CReceiveStatus::kMessage);
  EXPECT_EQ(got.data[0], 42);
  EXPECT_EQ(net.Master().Receive(10ms, &got), CReceiveStatus::kTimeout);

  net.Master().Broadcast(MakeBareMessage(CMessageKind::kStop, 0));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(net.Worker(i).Receive(1s, &got), CReceiveStatus::kMessage) << i;
    EXPECT_EQ(got.kind, CMessageKind::kStop) << i;
  }
}

// The receiver sleeps at once, spins a few microseconds first (so that
// waits end while spinning, on the way to sleep and asleep) or spins
// throughout: no message and no close is lost in any of them.
const std::chrono::nanoseconds kReceiveSpins[] = {0ns, 20us, 1h};

TEST(InProcessTransportTest, ConcurrentSendersAndClose) {
  for (const auto spin : kReceiveSpins) {
    CInProcessNetwork net(4, {spin, spin});
    std::vector<std::thread> senders;
    for (int w = 0; w < 4; ++w)
      senders.emplace_back([&, w] {
        for (int i = 0; i < 200; ++i) net.Worker(w).Send(MakeProgressMessage(0, w, i));
      });
    std::map<WORD, int> next;
    CNodeMessage got;
    for (int n = 0; n < 800; ++n) {
      // A minute: only a hang fails.
      ASSERT_EQ(net.Master().Receive(60s, &got), CReceiveStatus::kMessage) << "spin " << spin.count() << " ns";
      int index = 0, percent = 0;
      ASSERT_TRUE(ReadProgressMessage(got, &index, &percent));
      EXPECT_EQ(percent, next[got.wNode]++) << "node " << got.wNode;  // each sender's order is kept
    }
    for (auto& t : senders) t.join();
    net.Master().Broadcast(MakeBareMessage(CMessageKind::kFinish, 0));
    net.Close();
    ASSERT_EQ(net.Worker(0).Receive(1s, &got), CReceiveStatus::kMessage);  // what was queued still arrives
    EXPECT_EQ(net.Worker(0).Receive(1s, &got), CReceiveStatus::kClosed);
    EXPECT_EQ(net.Master().Receive(1s, &got), CReceiveStatus::kClosed);
  }
}

// Request and answer in turn between the master and one worker, each
// waiting for the other's message: a lost wake-up hangs a round (the
// minute's wait turns that into a failure), and what the sender wrote
// arrives whole.
TEST(InProcessTransportTest, TurnsTakenInTurnLoseNoWakeUp) {
  for (const auto spin : kReceiveSpins) {
    CInProcessNetwork net(1, {spin, spin});
    constexpr int kRounds = 2000;
    std::thread worker([&] {
      CNodeMessage got;
      for (int i = 0; i < kRounds; ++i) {
        if (net.Worker(0).Receive(60s, &got) != CReceiveStatus::kMessage) return;
        got.kind = CMessageKind::kProgress;
        net.Worker(0).Send(got);
      }
    });
    CNodeMessage got;
    for (int i = 0; i < kRounds; ++i) {
      CNodeMessage m = MakeBareMessage(CMessageKind::kStop, 0);
      m.data = {static_cast<BYTE>(i), static_cast<BYTE>(i >> 8)};
      net.Master().Broadcast(m);
      ASSERT_EQ(net.Master().Receive(60s, &got), CReceiveStatus::kMessage) << "spin " << spin.count() << " ns, round " << i;
      ASSERT_EQ(got.data, m.data) << "round " << i;
    }
    worker.join();
  }
}

// A receiver already waiting, or about to, ends with kClosed when the
// network closes.
TEST(InProcessTransportTest, CloseEndsAWaitingReceive) {
  for (const auto spin : kReceiveSpins) {
    CInProcessNetwork net(1, {spin, spin});
    CReceiveStatus status = CReceiveStatus::kMessage;
    std::thread receiver([&] {
      CNodeMessage got;
      status = net.Master().Receive(60s, &got);
    });
    net.Close();
    receiver.join();
    EXPECT_EQ(status, CReceiveStatus::kClosed) << "spin " << spin.count() << " ns";
  }
}

// The receiver spins only within the spin rule of platform/spin_wait.h:
// its CPU is claimed by the queue's owner, and it spins while the claims
// and spinning threads of the process are at most its CPUs, for the bound
// after the last message it took; otherwise it sleeps at once.
TEST(MessageQueueTest, TheReceiverSpinsOnlyWhereTheRuleLetsIt) {
  CNodeMessage got;
  {
    // Claims beyond the CPUs: a receiver that would spin for an hour sleeps.
    const platform::CCpuClaim crowd(platform::UsableCpus() + 1);
    CMessageQueue queue(1h);
    EXPECT_EQ(queue.Pop(5ms, &got), CReceiveStatus::kTimeout);
    const MessageWaitCounters c = queue.Counters();
    EXPECT_GE(c.waits, 1);
    EXPECT_EQ(c.spun, 0);
    EXPECT_EQ(c.spinsRefused, c.waits);
    EXPECT_EQ(c.slept, c.waits);
  }
  {
    // Room for it: the receiver spins and never sleeps; the message comes
    // from another thread, before the wait or during it.
    CMessageQueue queue(1h);
    std::thread sender([&] { queue.Push(MakeBareMessage(CMessageKind::kStop, 0)); });
    EXPECT_EQ(queue.Pop(60s, &got), CReceiveStatus::kMessage);
    sender.join();
    const MessageWaitCounters c = queue.Counters();
    EXPECT_EQ(c.slept, 0);
    EXPECT_EQ(c.spinsRefused, 0);
    EXPECT_EQ(c.spun, c.waits);
  }
  {
    // The bound has passed since the queue was made: it sleeps at once.
    CMessageQueue queue(1ms);
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(queue.Pop(5ms, &got), CReceiveStatus::kTimeout);
    const MessageWaitCounters c = queue.Counters();
    EXPECT_GE(c.waits, 1);
    EXPECT_EQ(c.spun, 0);
    EXPECT_EQ(c.slept, c.waits);
  }
}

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
    CPeerLiveness peers(r.silence, t0);
    peers.Heard(1, t0, r.keepalive);
    if (r.laterMessage.count() > 0) peers.Heard(1, t0 + r.laterMessage, false);
    EXPECT_EQ(peers.SilentTooLong(1, t0 + r.at), r.silent) << r.name;
    EXPECT_FALSE(peers.SilentTooLong(2, t0 + r.at)) << r.name << ": a peer never heard";
  }
}

// At the end of a job a peer went silent when it is quieter than twice the
// keepalive interval and half again its longest quiet spell.
TEST(PeerLivenessTest, WentSilentAllowsForThePeersOwnQuietSpells) {
  const auto t0 = CPeerLiveness::Clock::time_point{} + 1h;
  struct Row {
    const char* name;
    std::chrono::milliseconds spell;  // between its first two messages; 0: one message only
    std::chrono::milliseconds quiet;  // since the last
    bool arriving;
    bool silent;
  };
  const Row rows[] = {
      {"within twice the keepalive interval", 0ms, 500ms, false, false},
      {"beyond it", 0ms, 501ms, false, true},
      {"within half again its longest spell", 1000ms, 1500ms, false, false},
      {"beyond that", 1000ms, 1501ms, false, true},
      {"a message half received", 0ms, 5000ms, true, false},
  };
  for (const Row& r : rows) {
    CPeerLiveness peers(0ms, t0);
    peers.Heard(1, t0, true);
    const auto last = t0 + r.spell;
    if (r.spell > 0ms) peers.Heard(1, last, false);
    EXPECT_EQ(peers.WentSilent(1, last + r.quiet, 250ms, r.arriving), r.silent) << r.name;
  }
  CPeerLiveness peers(0ms, t0);
  EXPECT_TRUE(peers.WentSilent(2, t0 + 600ms, 250ms, false)) << "never heard: silent since the start";
  EXPECT_FALSE(peers.HeardSince(2, t0));
}

TEST(PeerLivenessTest, ThoseJudgedLostStayLostAndAreNamedOnce) {
  const auto t0 = CPeerLiveness::Clock::time_point{} + 1h;
  CPeerLiveness peers(1000ms, t0);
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
