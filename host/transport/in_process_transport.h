// The transport of in-process worker nodes: every endpoint has a queue of
// its own, and sending copies the message into the receiver's queue. Workers
// get node ids 1..W. Closing the network (destructor or Close) wakes every
// Receive with kClosed once its queue is empty.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "host/transport/transport.h"
#include "platform/critical_section.h"
#include "platform/spin_wait.h"

namespace host {

// How the receiver's waits went, summed over the queue's life (a wait is one
// sleep or spin between two looks at the queue).
struct MessageWaitCounters {
  long waits = 0;
  long spun = 0;          // ... that spun at all
  long slept = 0;         // ... that slept in the kernel
  long spinsRefused = 0;  // ... not let spin, or stopped spinning: more threads than CPUs
};

// Messages for one receiving thread, from any number of senders.
//
// The receiver waits on a word (platform/spin_wait.h) that every Push and
// the Close advance: no mutex is on the path from a sender to the receiver,
// and a sender makes a system call only when the receiver sleeps. With a
// spin bound, a Pop spins for what is left of the bound since the last
// message it took (or since the queue was made) before it sleeps, so that
// the answer to a message the receiver's thread has just sent finds it on
// its CPU; a quiet queue's receiver sleeps once the bound has passed. The
// receiving thread's CPU is counted by a platform::CCpuClaim that the
// queue's owner holds, and it spins only while the claimed seat lets it:
// never while the process's spinning and claimed threads outnumber its
// CPUs. The items are guarded by a mutex, taken only to move messages into
// or out of the deque, never while waiting. (A spin lock there was measured
// worse: with more senders and the receiver than CPUs, a sender that found
// the receiver holding it while preempted spun until the receiver ran again;
// the band threads of a node run on two CPUs took 51 against 35 ms of CPU.)
//
// Thread-safety: Push, PushAll, Close and Counters from any thread; Pop
// from the one receiving thread.
class CMessageQueue {
 public:
  // spin: zero, a Pop sleeps at once.
  explicit CMessageQueue(std::chrono::nanoseconds spin = std::chrono::nanoseconds::zero());
  void Push(CNodeMessage message);
  // Appends every message of `messages` in order (moved from) with one
  // wake-up of the receiver.
  void PushAll(std::vector<CNodeMessage>& messages);
  CReceiveStatus Pop(std::chrono::milliseconds wait, CNodeMessage* out);
  void Close();
  // Any thread may read them at any time.
  MessageWaitCounters Counters() const;

 private:
  using Clock = std::chrono::steady_clock;
  // kMessage or kClosed when either is due now; kTimeout when neither.
  CReceiveStatus TryPop(CNodeMessage* out);

  const std::chrono::nanoseconds m_spin;
  const platform::CSpinSeat m_seat{platform::kClaimedCpu};
  Clock::time_point m_lastTaken;  // the receiver's: its spin bound counts from here
  platform::CWaitWord m_changes;  // advanced after every push and by the close
  CCriticalSection m_cs;
  std::deque<CNodeMessage> m_items SPR_GUARDED_BY(m_cs);
  bool m_closed SPR_GUARDED_BY(m_cs) = false;
  std::atomic<long> m_waits{0}, m_spun{0}, m_slept{0}, m_spinsRefused{0};
};

// How long the endpoints' Receive spins after a message before it sleeps
// (CMessageQueue); zero, it sleeps at once.
struct ReceiveSpins {
  std::chrono::nanoseconds workers{0};
  std::chrono::nanoseconds master{0};
};

class CInProcessNetwork {
 public:
  // The caller claims a CPU for every receiving thread that may spin.
  explicit CInProcessNetwork(int workers, ReceiveSpins spins = {});
  ~CInProcessNetwork();
  CInProcessNetwork(const CInProcessNetwork&) = delete;
  CInProcessNetwork& operator=(const CInProcessNetwork&) = delete;

  CMasterEndpoint& Master();
  // index 0..W-1; the worker's node id is index + 1.
  CWorkerEndpoint& Worker(int index);
  int WorkerCount() const { return static_cast<int>(m_workers.size()); }
  void Close();

 private:
  class CMaster;
  class CWorker;
  CMessageQueue m_toMaster;
  std::vector<std::unique_ptr<CMessageQueue>> m_toWorkers;
  std::unique_ptr<CMaster> m_master;
  std::vector<std::unique_ptr<CWorker>> m_workers;
};

}  // namespace host
