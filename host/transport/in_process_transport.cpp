/*
 * Moves messages between a master and its workers inside one process: one queue into the master,
 * shared by the workers, and one into each worker. The endpoints hold no messages and only forward
 * to the network's queues, so they must not be used after it is gone. A sender adds under the lock
 * and then advances the change word; the receiver reads the word, looks at the items, and waits
 * only while the word keeps the value it read. Closing advances the word too, and what was queued
 * before can still be taken.
 */
#include "host/transport/in_process_transport.h"

namespace host {

CMessageQueue::CMessageQueue(std::chrono::nanoseconds spin) : m_spin(spin), m_lastTaken(Clock::now()) {}

void CMessageQueue::Push(CNodeMessage message) {
  {
    CSingleLock hold(m_cs);
    // After the close a message is dropped and the sender is not told.
    if (m_closed) return;
    m_items.push_back(std::move(message));
  }
  m_changes.Advance();
}

void CMessageQueue::PushAll(std::vector<CNodeMessage>& messages) {
  {
    CSingleLock hold(m_cs);
    if (m_closed) return;
    // The messages are moved out but the vector keeps its length, so it must be cleared before it
    // is filled again.
    for (CNodeMessage& m : messages) m_items.push_back(std::move(m));
  }
  m_changes.Advance();
}

CReceiveStatus CMessageQueue::TryPop(CNodeMessage* out) {
  CNodeMessage taken;
  {
    CSingleLock hold(m_cs);
    // Items are looked at first, so a closed queue reports kClosed only once it is drained.
    if (m_items.empty()) return m_closed ? CReceiveStatus::kClosed : CReceiveStatus::kTimeout;
    taken = std::move(m_items.front());
    m_items.pop_front();
  }
  // Outside the lock: this frees what *out held (a stripe can be large).
  *out = std::move(taken);
  return CReceiveStatus::kMessage;
}

CReceiveStatus CMessageQueue::Pop(std::chrono::milliseconds wait, CNodeMessage* out) {
  const Clock::time_point deadline = Clock::now() + wait;
  for (;;) {
    // The word is read before the items: a push after the look below moves
    // the word past `seen`, so the wait returns at once.
    const std::uint32_t seen = m_changes.Load();
    const CReceiveStatus status = TryPop(out);
    if (status == CReceiveStatus::kMessage) m_lastTaken = Clock::now();
    if (status != CReceiveStatus::kTimeout) return status;
    const Clock::time_point now = Clock::now();
    // Tested after the look at the items, so a wait of zero still takes a message that is already
    // there.
    if (now >= deadline) return CReceiveStatus::kTimeout;
    // What is left of the spin bound: with a bound of 50 us and the last message taken 20 us ago,
    // 30 us remain. Once the 50 us have passed it is zero.
    const auto spin = m_spin > std::chrono::nanoseconds::zero() && m_lastTaken + m_spin > now
                          ? std::chrono::nanoseconds(m_lastTaken + m_spin - now)
                          : std::chrono::nanoseconds::zero();
    const platform::WaitOutcome w = m_changes.WaitWhile(seen, spin, deadline - now, &m_seat);
    // Written by the receiver only: relaxed adds are enough for readers.
    m_waits.fetch_add(1, std::memory_order_relaxed);
    if (w.spun) m_spun.fetch_add(1, std::memory_order_relaxed);
    if (w.slept) m_slept.fetch_add(1, std::memory_order_relaxed);
    if (w.spinDenied) m_spinsRefused.fetch_add(1, std::memory_order_relaxed);
  }
}

MessageWaitCounters CMessageQueue::Counters() const {
  MessageWaitCounters c;
  // The counters are read one by one, so a reader can see a wait whose spin or sleep is not
  // counted yet.
  c.waits = m_waits.load(std::memory_order_relaxed);
  c.spun = m_spun.load(std::memory_order_relaxed);
  c.slept = m_slept.load(std::memory_order_relaxed);
  c.spinsRefused = m_spinsRefused.load(std::memory_order_relaxed);
  return c;
}

void CMessageQueue::Close() {
  {
    CSingleLock hold(m_cs);
    m_closed = true;
  }
  m_changes.Advance();
}

class CInProcessNetwork::CMaster final : public CMasterEndpoint {
 public:
  explicit CMaster(CInProcessNetwork& net) : m_net(net) {}
  std::vector<WORD> WorkerIds() const override {
    std::vector<WORD> ids;
    for (int i = 0; i < m_net.WorkerCount(); ++i) ids.push_back(static_cast<WORD>(i + 1));
    return ids;
  }
  void Broadcast(const CNodeMessage& message) override {
    for (auto& queue : m_net.m_toWorkers) queue->Push(message);  // one copy per worker
  }
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override {
    return m_net.m_toMaster.Pop(wait, out);
  }

 private:
  CInProcessNetwork& m_net;
};

class CInProcessNetwork::CWorker final : public CWorkerEndpoint {
 public:
  CWorker(CInProcessNetwork& net, int index) : m_net(net), m_index(index) {}
  WORD NodeId() const override { return static_cast<WORD>(m_index + 1); }
  void Send(const CNodeMessage& message) override {
    CNodeMessage copy = message;
    // The node id is stamped on a copy: the caller's message stays as it was, and whatever wNode
    // it held is not relied on.
    copy.wNode = NodeId();
    m_net.m_toMaster.Push(std::move(copy));
  }
  CReceiveStatus Receive(std::chrono::milliseconds wait, CNodeMessage* out) override {
    return m_net.m_toWorkers[static_cast<std::size_t>(m_index)]->Pop(wait, out);
  }

 private:
  CInProcessNetwork& m_net;
  int m_index;
};

// The endpoints get a reference to a network still under construction; they only store it and
// reach for the queues when called.
CInProcessNetwork::CInProcessNetwork(int workers, ReceiveSpins spins)
    : m_toMaster(spins.master), m_master(std::make_unique<CMaster>(*this)) {
  for (int i = 0; i < workers; ++i) {
    m_toWorkers.push_back(std::make_unique<CMessageQueue>(spins.workers));
    m_workers.push_back(std::make_unique<CWorker>(*this, i));
  }
}

// Closing wakes the receivers but does not wait for them, so threads that use the endpoints must
// have finished with them before the network is destroyed.
CInProcessNetwork::~CInProcessNetwork() { Close(); }

CMasterEndpoint& CInProcessNetwork::Master() { return *m_master; }

// A negative index becomes a huge size_t, so at() throws std::out_of_range for it just as for one
// past the end.
CWorkerEndpoint& CInProcessNetwork::Worker(int index) { return *m_workers.at(static_cast<std::size_t>(index)); }

void CInProcessNetwork::Close() {
  m_toMaster.Close();
  for (auto& queue : m_toWorkers) queue->Close();
}

}  // namespace host
