#include "host/run/work_pool.h"

#include <system_error>

namespace host {

CWorkPool::CWorkPool(int threads) {
  const int wanted = threads < 1 ? 1 : threads;
  auto start = [this, wanted] {
    for (int i = 0; i < wanted; ++i) {
      try {
        std::thread t(&CWorkPool::Serve, this, i);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.push_back(std::move(t));
      } catch (const std::system_error&) {
        break;  // a smaller pool
      } catch (const std::bad_alloc&) {
        break;
      }
    }
  };
  try {
    m_starter = std::thread(start);
  } catch (const std::system_error&) {
    start();  // no helper thread: start them here
  }
}

CWorkPool::~CWorkPool() {
  JoinStarter();
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [this] { return m_running == 0; });
    m_stop = true;
  }
  m_changed.notify_all();
  for (std::thread& t : m_threads) t.join();
}

void CWorkPool::JoinStarter() {
  if (m_started) return;
  if (m_starter.joinable()) m_starter.join();
  m_started = true;
}

int CWorkPool::Size() {
  JoinStarter();
  return static_cast<int>(m_threads.size());
}

void CWorkPool::Start(std::function<void(int)> job) {
  const int size = Size();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_job = std::move(job);
    m_running = size;
    ++m_generation;
  }
  m_changed.notify_all();
}

bool CWorkPool::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [this] { return m_running == 0; });
}

void CWorkPool::Serve(int index) {
  unsigned long seen = 0;
  for (;;) {
    std::function<void(int)> job;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait(lock, [&] { return m_stop || m_generation != seen; });
      if (m_stop) return;
      seen = m_generation;
      job = m_job;
    }
    job(index);
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      last = --m_running == 0;
    }
    if (last) m_changed.notify_all();
  }
}

}  // namespace host
