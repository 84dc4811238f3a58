// The bounded queue between the threads that send node messages (the
// plugin's executions, the run's own threads) and the one thread of a
// transport that puts them on the wire.
//
// A send stays counted from Push until the wire thread says it is Done (it
// completed, or was dropped): a sender blocks while the counted sends fill
// `messages` or their payloads `bytes` (a message larger than that goes
// alone, once nothing else is counted), so a slow link holds the senders
// back instead of letting the queue grow. Close ends it: every Push, a
// waiting one too, returns false at once and the message is dropped.
//
// The wire thread learns of work through `wake`, called after a Push into
// an empty queue, outside the queue's lock (so `wake` may take the wire
// thread's own lock; the wire thread may call Empty under it).
//
// Thread-safety: Push from any number of threads; TakeAll and Done from the
// wire thread; Close, Empty, Counted and Waiting from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "platform/condition_variable.h"
#include "platform/critical_section.h"
#include "platform/types.h"

namespace host {

struct QueuedSend {
  int destination = 0;
  BYTE kind = 0;
  std::shared_ptr<const std::vector<BYTE>> payload;  // shared by the sends of one broadcast
};

struct SendQueueLimits {
  std::size_t messages = 1024;
  std::size_t bytes = 16u << 20;
};

class CSendQueue {
 public:
  CSendQueue(SendQueueLimits limits, std::function<void()> wake) : m_limits(limits), m_wake(std::move(wake)) {}
  CSendQueue(const CSendQueue&) = delete;
  CSendQueue& operator=(const CSendQueue&) = delete;

  // Blocks while there is no room; false when the queue is closed.
  bool Push(QueuedSend send) SPR_EXCLUDES(m_cs);
  // Everything pushed since the last call, in the order pushed.
  std::deque<QueuedSend> TakeAll();
  // `count` sends of `bytes` payload bytes in all have left the wire: their
  // room is free again.
  void Done(std::size_t count, std::size_t bytes);
  void Close();

  bool Empty() const;        // nothing waiting for TakeAll
  std::size_t Counted() const;  // pushed and not yet done
  int Waiting() const;       // senders blocked for room

 private:
  const SendQueueLimits m_limits;
  const std::function<void()> m_wake;
  // Room for a send of `bytes` payload bytes (or the queue closed).
  bool Room(std::size_t bytes) const SPR_REQUIRES(m_cs);

  mutable CCriticalSection m_cs;
  CConditionVariable m_room;  // Done and Close: room may have come
  std::deque<QueuedSend> m_queued SPR_GUARDED_BY(m_cs);
  std::size_t m_counted SPR_GUARDED_BY(m_cs) = 0;
  std::size_t m_countedBytes SPR_GUARDED_BY(m_cs) = 0;
  int m_waiting SPR_GUARDED_BY(m_cs) = 0;
  bool m_closed SPR_GUARDED_BY(m_cs) = false;
};

}  // namespace host
