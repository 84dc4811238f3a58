// Waiting until a state that a CCriticalSection guards changes.
//
// A waiter holds the section (entered exactly once: a thread that had
// entered it again would keep it while asleep and block every waker, so
// Wait then throws std::logic_error and changes nothing), looks at the
// state, and calls Wait while it is not what it needs. Wait leaves the
// section, sleeps until a wake, the deadline, or for no reason at all, and
// enters the section again before it returns; so the waiter looks at the
// state again, in a loop:
//
//   CSingleLock lock(m_cs);
//   while (!m_ready)
//     if (!m_changed.WaitUntil(m_cs, deadline)) break;  // m_ready may still be true
//
// A waker changes the state while it holds the section, and calls WakeOne
// or WakeAll after (holding the section or not): a waiter that found the
// old state under the section is asleep by then or sees the new one, so no
// wake is lost.
//
// Timeouts are on the steady clock; a timeout too long for it waits
// without one. All calls are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>

#include "platform/critical_section.h"

class CConditionVariable {
 public:
  using Clock = std::chrono::steady_clock;

  CConditionVariable() = default;
  CConditionVariable(const CConditionVariable&) = delete;
  CConditionVariable& operator=(const CConditionVariable&) = delete;

  void Wait(CCriticalSection& cs) SPR_REQUIRES(cs);
  // False when it returns because the deadline has passed.
  bool WaitUntil(CCriticalSection& cs, Clock::time_point deadline) SPR_REQUIRES(cs);
  // False when it returns because `timeout` has passed.
  template <class Rep, class Period>
  bool WaitFor(CCriticalSection& cs, std::chrono::duration<Rep, Period> timeout) SPR_REQUIRES(cs) {
    return WaitUntil(cs, Deadline(timeout));
  }

  void WakeOne();
  void WakeAll();

  // `timeout` from now (now itself for a timeout of zero or less), or
  // Clock::time_point::max() when that lies beyond the clock's range: a
  // long timeout of any unit, milliseconds::max() too, never wraps.
  template <class Rep, class Period>
  static Clock::time_point Deadline(std::chrono::duration<Rep, Period> timeout) {
    if (timeout <= timeout.zero()) return Clock::now();
    if (std::chrono::duration<double>(timeout) >= std::chrono::duration<double>(std::chrono::nanoseconds::max()))
      return Clock::time_point::max();
    return DeadlineIn(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }

 private:
  static Clock::time_point DeadlineIn(std::chrono::nanoseconds timeout);

  std::condition_variable_any m_cv;
};
