#include "host/run/work_pool.h"

#include <system_error>

namespace host {

CWorkPool::CWorkPool(int threads) : CWorkPool(WorkPoolOptions{.threads = threads}) {}

CWorkPool::CWorkPool(const WorkPoolOptions& options) : m_options(options) {
  const int wanted = options.threads < 1 ? 1 : options.threads;
  CSingleLock lock(m_startLock);
  for (int i = 0; i < wanted; ++i) {
    try {
      m_threads.emplace_back(&CWorkPool::Serve, this, i);
    } catch (const std::system_error&) {
      break;  // a smaller pool
    } catch (const std::bad_alloc&) {
      break;
    }
  }
}

CWorkPool::~CWorkPool() {
  JoinStarter();
  while (!WaitFor(std::chrono::hours(1))) {
  }
  m_stop.store(true, std::memory_order_release);
  m_generation.Advance();
  CSingleLock lock(m_startLock);
  for (std::thread& t : m_threads) t.join();
}

void CWorkPool::JoinStarter() {
  if (m_started) return;
  CSingleLock lock(m_startLock);
  m_size = static_cast<int>(m_threads.size());
  m_started = true;
}

int CWorkPool::Size() {
  JoinStarter();
  return m_size;
}

void CWorkPool::Start(std::function<void(int)> job) {
  const int size = Size();
  m_job = std::move(job);
  m_running.store(size, std::memory_order_relaxed);
  m_jobGeneration.store(m_generation.Load() + 1, std::memory_order_relaxed);
  // The release of the new generation publishes the job, the count and the
  // job's generation.
  m_generation.Advance();
}

void CWorkPool::Rest() {
  JoinStarter();
  m_generation.AdvanceQuietly();
}

bool CWorkPool::WaitFor(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The finished word is read before the count: a job that ends after
    // the count was read advances the word past what was read.
    const std::uint32_t seen = m_finished.Load();
    if (m_running.load(std::memory_order_acquire) == 0) return true;
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    m_finished.WaitWhile(seen, std::chrono::nanoseconds::zero(), left);
  }
}

WorkPoolCounters CWorkPool::Counters() const {
  WorkPoolCounters c;
  c.waits = m_waits.load();
  c.wokenSpinning = m_wokenSpinning.load();
  c.wokenFromSleep = m_wokenFromSleep.load();
  c.spinsRefused = m_spinsRefused.load();
  c.sleepingNow = m_generation.Sleepers();
  return c;
}

void CWorkPool::Serve(int index) {
  const platform::CSpinSeat seat(m_options.cpus);
  std::uint32_t seen = 0;
  for (;;) {
    platform::WaitOutcome woke = m_generation.WaitWhile(seen, m_options.spin, platform::kWaitForever, &seat);
    // A rest: sleep until the next job (or the stop) comes.
    while (!m_stop.load(std::memory_order_acquire) && woke.value != m_jobGeneration.load(std::memory_order_acquire))
      woke = m_generation.WaitWhile(woke.value, std::chrono::nanoseconds::zero());
    m_waits.fetch_add(1, std::memory_order_relaxed);
    if (woke.spinDenied) m_spinsRefused.fetch_add(1, std::memory_order_relaxed);
    (woke.slept ? m_wokenFromSleep : m_wokenSpinning).fetch_add(1, std::memory_order_relaxed);
    seen = woke.value;
    if (m_stop.load(std::memory_order_acquire)) return;
    m_job(index);
    // The release orders everything the job did before the owner's
    // acquire of the count; the last thread wakes the owner.
    if (m_running.fetch_sub(1, std::memory_order_acq_rel) == 1) m_finished.Advance();
  }
}

}  // namespace host
