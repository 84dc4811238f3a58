/*
 * Passes state between the communication thread and the threads that wait on it; all of it sits
 * under one section except the round's start time, which is an atomic. Each side changes a flag
 * under the section and then wakes the other: m_changed carries start, end and exit to the waiting
 * threads, m_wake carries requests and sends to the thread in Idle. The wakes come after the
 * section is released, so a woken thread does not run straight into a held lock. Waits loop on
 * their condition against one deadline computed up front, so an unrelated wake neither ends nor
 * extends them.
 */
#include "host/transport/comm_control.h"

#include <utility>

namespace host {

void CCommControl::Started() {
  {
    CSingleLock lock(m_cs);
    m_start = Start::kRunning;
  }
  m_changed.WakeAll();
}

void CCommControl::StartFailed(std::string error) {
  {
    CSingleLock lock(m_cs);
    m_startError = std::move(error);
    m_start = Start::kFailed;
  }
  m_changed.WakeAll();
}

CommRequests CCommControl::Requests() const {
  CSingleLock lock(m_cs);
  return m_requests;
}

void CCommControl::Idle(std::chrono::nanoseconds sleep, const CommRequests& seen, const std::function<bool()>& ready) {
  const CConditionVariable::Clock::time_point deadline = CConditionVariable::Deadline(sleep);
  CSingleLock lock(m_cs);
  m_idle = true;
  // Requests are never reset, so an abort or leave ends this wait at once on later calls too. A
  // finish counts only when `seen` lacks it; otherwise a thread that is already draining could not
  // sleep here any more.
  while (!(ready() || m_requests.abort || m_requests.leave || m_requests.finish != seen.finish))
    if (!m_wake.WaitUntil(m_cs, deadline)) break;
  m_idle = false;
}

void CCommControl::Ended(JobEndResult result) {
  {
    CSingleLock lock(m_cs);
    m_result = std::move(result);
    m_ended = true;
  }
  m_changed.WakeAll();
}

void CCommControl::ThreadLeft() {
  {
    CSingleLock lock(m_cs);
    m_threadLeft = true;
  }
  m_changed.WakeAll();
}

bool CCommControl::SetClosedReason(const std::string& reason) {
  CSingleLock lock(m_cs);
  // Empty means not set: an empty reason returns true and still leaves the place free for a later
  // one.
  if (!m_closedReason.empty()) return false;
  m_closedReason = reason;
  return true;
}

// Taking the section orders this after the thread's last look at `ready`:
// either it sees the send, or it is asleep and this wakes it.
void CCommControl::WakeForSends() {
  bool idle = false;
  {
    CSingleLock lock(m_cs);
    idle = m_idle;
  }
  if (idle) m_wake.WakeOne();
}

CCommControl::StartResult CCommControl::WaitStart(std::chrono::milliseconds timeout, std::string* error) {
  const CConditionVariable::Clock::time_point deadline = CConditionVariable::Deadline(timeout);
  CSingleLock lock(m_cs);
  while (m_start == Start::kStarting)
    if (!m_changed.WaitUntil(m_cs, deadline)) break;
  // The state decides, not the wait's outcome, so a start that lands just as the deadline passes
  // still counts.
  if (m_start == Start::kStarting) return StartResult::kHung;
  if (m_start == Start::kFailed) {
    *error = m_startError;
    return StartResult::kFailed;
  }
  return StartResult::kStarted;
}

void CCommControl::RequestFinish(Clock::time_point deadline) {
  {
    CSingleLock lock(m_cs);
    if (!m_requests.finish) {
      m_requests.finish = true;
      m_requests.finishDeadline = deadline;
    }
  }
  m_wake.WakeAll();
}

void CCommControl::RequestAbort(int code) {
  {
    CSingleLock lock(m_cs);
    m_requests.abort = true;
    // Unlike the finish deadline, the code is replaced by each later abort.
    m_requests.abortCode = code;
  }
  m_wake.WakeAll();
}

void CCommControl::RequestLeave() {
  {
    CSingleLock lock(m_cs);
    m_requests.leave = true;
  }
  m_wake.WakeAll();
}

std::optional<JobEndResult> CCommControl::WaitEnded(std::chrono::milliseconds timeout) {
  const CConditionVariable::Clock::time_point deadline = CConditionVariable::Deadline(timeout);
  CSingleLock lock(m_cs);
  while (!m_ended)
    if (!m_changed.WaitUntil(m_cs, deadline)) break;
  if (!m_ended) return std::nullopt;
  // Only this copy loses its reason; m_result stays whole for the next call.
  JobEndResult result = m_result;
  if (m_closedReasonTaken) result.terminationReason.clear();
  return result;
}

bool CCommControl::WaitThreadLeft(std::chrono::milliseconds timeout) {
  const CConditionVariable::Clock::time_point deadline = CConditionVariable::Deadline(timeout);
  CSingleLock lock(m_cs);
  while (!m_threadLeft)
    if (!m_changed.WaitUntil(m_cs, deadline)) break;
  return m_threadLeft;
}

std::string CCommControl::TakeClosedReason() {
  CSingleLock lock(m_cs);
  m_closedReasonTaken = true;
  return m_closedReason;
}

CCommControl::Clock::duration CCommControl::Stuck(Clock::time_point now) const {
  // The atomic holds the clock's raw tick count, turned back into a time point here without taking
  // the section.
  return now - Clock::time_point(Clock::duration(m_roundAt.load()));
}

std::optional<CCommControl::Clock::duration> CCommControl::Unanswered(Clock::time_point now) {
  {
    CSingleLock lock(m_cs);
    // A default time point stands for not seen yet. With a roll call of 300 ms and a stuckAfter of
    // 1 s, calls return nothing until 1.3 s after the first; from then on a round that began at
    // least 1 s ago is reported with its age.
    if (m_terminationSeen == Clock::time_point{}) m_terminationSeen = now;
    if (now - m_terminationSeen < m_rollCall + m_stuckAfter) return std::nullopt;
  }
  const Clock::duration stuck = Stuck(now);
  if (stuck < m_stuckAfter) return std::nullopt;
  return stuck;
}

}  // namespace host
