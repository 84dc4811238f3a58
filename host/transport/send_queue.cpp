/*
 * Bounds what is in flight with two counters that outlast the deque: Push raises them, TakeAll
 * leaves them alone, and Done lowers them.
 */
#include "host/transport/send_queue.h"

#include <algorithm>

namespace host {

bool CSendQueue::Room(std::size_t bytes) const {
  // Closed counts as room so that blocked senders leave their loop. With 10 MiB of a 16 MiB limit
  // counted, 6 MiB more fits and 7 MiB waits.
  return m_closed || m_counted == 0 || (m_counted < m_limits.messages && m_countedBytes + bytes <= m_limits.bytes);
}

bool CSendQueue::Push(QueuedSend send) {
  const std::size_t bytes = send.payload ? send.payload->size() : 0;
  bool wasEmpty = false;
  {
    CSingleLock lock(m_cs);
    if (!Room(bytes)) {
      ++m_waiting;
      while (!Room(bytes)) m_room.Wait(m_cs);
      --m_waiting;
    }
    if (m_closed) return false;
    // Later pushes need no wake, since one TakeAll collects them too.
    wasEmpty = m_queued.empty();
    m_queued.push_back(std::move(send));
    ++m_counted;
    m_countedBytes += bytes;
  }
  if (wasEmpty && m_wake) m_wake();
  return true;
}

std::deque<QueuedSend> CSendQueue::TakeAll() {
  std::deque<QueuedSend> taken;
  CSingleLock lock(m_cs);
  taken.swap(m_queued);
  return taken;
}

void CSendQueue::Done(std::size_t count, std::size_t bytes) {
  if (count == 0) return;
  bool waiters = false;
  {
    CSingleLock lock(m_cs);
    // Capped, because an unsigned count going below zero would wrap and block senders.
    m_counted -= std::min(count, m_counted);
    m_countedBytes -= std::min(bytes, m_countedBytes);
    waiters = m_waiting > 0;
  }
  // Waiters hold payloads of different sizes, so waking just one might pick a sender that still
  // does not fit.
  if (waiters) m_room.WakeAll();
}

void CSendQueue::Close() {
  {
    CSingleLock lock(m_cs);
    m_closed = true;
  }
  m_room.WakeAll();
}

bool CSendQueue::Empty() const {
  CSingleLock lock(m_cs);
  return m_queued.empty();
}

std::size_t CSendQueue::Counted() const {
  CSingleLock lock(m_cs);
  return m_counted;
}

int CSendQueue::Waiting() const {
  CSingleLock lock(m_cs);
  return m_waiting;
}

}  // namespace host
