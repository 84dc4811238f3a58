/*
 * Sleeps on a CCriticalSection by lending its recursive mutex to a unique_lock for the wait. Wait
 * and WaitUntil both go through WaitHolding, which keeps the section's depth count in step with
 * the mutex.
 */
#include "platform/condition_variable.h"

#include <stdexcept>
#include <string>

namespace {

// The section's mutex for the wait, released again afterwards: the caller's
// CSingleLock still leaves it.
template <class Wait>
bool WaitHolding(std::recursive_mutex& mutex, int& depth, Wait wait) {
  if (depth != 1)
    throw std::logic_error("a condition wait needs its critical section entered exactly once, not " + std::to_string(depth) +
                           " times");
  std::unique_lock<std::recursive_mutex> lock(mutex, std::adopt_lock);
  // Cleared while the mutex is still held: another thread may enter during the sleep and must find
  // the count at zero. It is set back to 1 only once the wait has the mutex again.
  depth = 0;
  bool woken = true;
  try {
    woken = wait(lock);
  } catch (...) {
    depth = 1;
    // Gives up ownership without unlocking; otherwise the destructor would unlock a mutex the
    // caller still holds.
    lock.release();
    throw;
  }
  depth = 1;
  lock.release();
  return woken;
}

}  // namespace

void CConditionVariable::Wait(CCriticalSection& cs) {
  WaitHolding(cs.m_mutex, cs.m_depth, [this](std::unique_lock<std::recursive_mutex>& lock) {
    m_cv.wait(lock);
    return true;
  });
}

bool CConditionVariable::WaitUntil(CCriticalSection& cs, Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) {
    Wait(cs);
    return true;
  }
  return WaitHolding(cs.m_mutex, cs.m_depth, [&](std::unique_lock<std::recursive_mutex>& lock) {
    return m_cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
  });
}

void CConditionVariable::WakeOne() { m_cv.notify_one(); }

void CConditionVariable::WakeAll() { m_cv.notify_all(); }

// timeout > 0, within nanoseconds' range.
CConditionVariable::Clock::time_point CConditionVariable::DeadlineIn(std::chrono::nanoseconds timeout) {
  const Clock::time_point now = Clock::now();
  // Compares with the range left, since adding first could overflow.
  if (timeout >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}
