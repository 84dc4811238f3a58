// What a transport's communication thread (the one thread that makes every
// call of its network library) and the process's other threads tell each
// other: the start, the requests (finish, abort, leave), the thread's wait
// between rounds, the job's end, and why the Receive queue closed; and a
// watch on a thread that is stuck inside one round (a library call that
// does not return).
//
// The communication thread:
//   Started or StartFailed, once, when the library runs or cannot;
//   a round: RoundAt(now), Requests(), its work, then Idle when nothing
//   moved; Ended(result) once the job's end has run; ThreadLeft last.
// The other threads:
//   WaitStart, then RequestFinish (and WaitEnded in a loop), RequestAbort
//   or RequestLeave; WaitThreadLeft; TakeClosedReason from the run.
//
// Times are the caller's clock readings (an injected clock in tests); the
// waits' timeouts are the only times measured here.
//
// Thread-safety: every call is thread-safe. Idle's `ready` is called with
// the control's section held: it may take locks that are never held while
// calling into this class (the send queue's is one: CSendQueue calls its
// wake, WakeForSends, outside its lock).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "host/transport/job_end.h"
#include "platform/condition_variable.h"
#include "platform/critical_section.h"

namespace host {

// What the other threads asked of the communication thread.
struct CommRequests {
  bool finish = false;
  std::chrono::steady_clock::time_point finishDeadline;  // set with the first finish request
  bool abort = false;
  int abortCode = 1;
  bool leave = false;  // the thread returns at its next round
};

class CCommControl {
 public:
  using Clock = std::chrono::steady_clock;
  enum class StartResult { kStarted, kFailed, kHung };

  // stuckAfter: a round longer than this counts as stuck in a library call;
  // rollCall: the master's roll call, which a stuck thread cannot hold.
  CCommControl(Clock::duration rollCall, Clock::duration stuckAfter, Clock::time_point now)
      : m_rollCall(rollCall), m_stuckAfter(stuckAfter), m_roundAt(now.time_since_epoch().count()) {}
  CCommControl(const CCommControl&) = delete;
  CCommControl& operator=(const CCommControl&) = delete;

  // --- the communication thread --------------------------------------------
  void Started() SPR_EXCLUDES(m_cs);
  void StartFailed(std::string error) SPR_EXCLUDES(m_cs);
  void RoundAt(Clock::time_point now) { m_roundAt.store(now.time_since_epoch().count()); }
  CommRequests Requests() const SPR_EXCLUDES(m_cs);
  // Waits up to `sleep` for a reason to run a round: `ready()` true, an
  // abort or leave request, or a finish request that `seen` did not have.
  void Idle(std::chrono::nanoseconds sleep, const CommRequests& seen, const std::function<bool()>& ready) SPR_EXCLUDES(m_cs);
  void Ended(JobEndResult result) SPR_EXCLUDES(m_cs);
  void ThreadLeft() SPR_EXCLUDES(m_cs);
  // The Receive queue closes for `reason`; the first reason set stays.
  // False when one was set already.
  bool SetClosedReason(const std::string& reason) SPR_EXCLUDES(m_cs);
  // The senders' queue got its first message after a quiet spell: wakes the
  // thread if it is idle.
  void WakeForSends() SPR_EXCLUDES(m_cs);

  // --- the other threads ---------------------------------------------------
  // Until Started or StartFailed (then *error holds why), at most `timeout`
  // (kHung: still starting).
  StartResult WaitStart(std::chrono::milliseconds timeout, std::string* error) SPR_EXCLUDES(m_cs);
  // The first request's deadline stays.
  void RequestFinish(Clock::time_point deadline) SPR_EXCLUDES(m_cs);
  void RequestAbort(int code) SPR_EXCLUDES(m_cs);
  void RequestLeave() SPR_EXCLUDES(m_cs);
  // The job's result once Ended within `timeout`, else nothing. Its
  // terminationReason is cleared when the run took the closed reason (it
  // said it already).
  std::optional<JobEndResult> WaitEnded(std::chrono::milliseconds timeout) SPR_EXCLUDES(m_cs);
  // True once ThreadLeft, false after `timeout`.
  bool WaitThreadLeft(std::chrono::milliseconds timeout) SPR_EXCLUDES(m_cs);
  // Why the Receive queue closed ("" while none is known); the run says it,
  // so the job's result no longer carries it.
  std::string TakeClosedReason() SPR_EXCLUDES(m_cs);

  // How long the latest round has run at `now`.
  Clock::duration Stuck(Clock::time_point now) const;
  // Stuck for longer than the roll call and then some: the thread will not
  // deliver the end's verdict.
  bool StuckPastRollCall(Clock::time_point now) const { return Stuck(now) > m_rollCall + m_stuckAfter; }
  // The receiving thread, asked while the launcher ends the job: how long
  // the thread has been stuck, once the termination has been seen (first
  // call) for the roll call and then some and the thread is stuck; else
  // nothing (it runs, and its roll call decides).
  std::optional<Clock::duration> Unanswered(Clock::time_point now) SPR_EXCLUDES(m_cs);

 private:
  const Clock::duration m_rollCall;
  const Clock::duration m_stuckAfter;
  std::atomic<Clock::rep> m_roundAt;  // the latest round's start

  mutable CCriticalSection m_cs;
  CConditionVariable m_wake;     // the thread's Idle
  CConditionVariable m_changed;  // start, end and the thread's exit
  enum class Start { kStarting, kFailed, kRunning };
  Start m_start SPR_GUARDED_BY(m_cs) = Start::kStarting;
  std::string m_startError SPR_GUARDED_BY(m_cs);
  CommRequests m_requests SPR_GUARDED_BY(m_cs);
  bool m_idle SPR_GUARDED_BY(m_cs) = false;  // the thread waits in Idle
  bool m_ended SPR_GUARDED_BY(m_cs) = false;
  JobEndResult m_result SPR_GUARDED_BY(m_cs);
  bool m_threadLeft SPR_GUARDED_BY(m_cs) = false;
  std::string m_closedReason SPR_GUARDED_BY(m_cs);
  bool m_closedReasonTaken SPR_GUARDED_BY(m_cs) = false;
  Clock::time_point m_terminationSeen SPR_GUARDED_BY(m_cs){};  // Unanswered's first call
};

}  // namespace host
