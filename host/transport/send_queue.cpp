#include "host/transport/send_queue.h"

#include <algorithm>

namespace host {

bool CSendQueue::Push(QueuedSend send) {
  const std::size_t bytes = send.payload ? send.payload->size() : 0;
  bool wasEmpty = false;
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto room = [&] {
      return m_closed || m_counted == 0 || (m_counted < m_limits.messages && m_countedBytes + bytes <= m_limits.bytes);
    };
    if (!room()) {
      ++m_waiting;
      m_room.wait(lock, room);
      --m_waiting;
    }
    if (m_closed) return false;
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
  std::lock_guard<std::mutex> lock(m_mutex);
  taken.swap(m_queued);
  return taken;
}

void CSendQueue::Done(std::size_t count, std::size_t bytes) {
  if (count == 0) return;
  bool waiters = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counted -= std::min(count, m_counted);
    m_countedBytes -= std::min(bytes, m_countedBytes);
    waiters = m_waiting > 0;
  }
  if (waiters) m_room.notify_all();
}

void CSendQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
  }
  m_room.notify_all();
}

bool CSendQueue::Empty() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_queued.empty();
}

std::size_t CSendQueue::Counted() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_counted;
}

int CSendQueue::Waiting() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_waiting;
}

}  // namespace host
