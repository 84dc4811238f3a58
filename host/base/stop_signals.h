// The signals that stop a render: SIGINT (Ctrl-C), SIGTERM (kill, timeout,
// a launcher ending its job) and SIGHUP (the terminal went away). Each stops
// a run as cleanly as the others: the run ends at its next stop check, no
// temporary file is left, and the program exits with 128 + the signal's
// number (130, 143, 129), as a shell reports a death by that signal.
#pragma once

#include <atomic>
#include <string>

namespace host {

// The first of the signals noted, for an exit code of 128 + its number.
// Note is async-signal-safe (a lock-free atomic), made to be called from a
// handler; a later signal does not replace the first.
class CSignalRecord {
 public:
  void Note(int signal) noexcept {
    int none = 0;
    m_signal.compare_exchange_strong(none, signal);
  }
  void Clear() noexcept { m_signal.store(0); }
  // The signal noted, 0 for none.
  int Signal() const noexcept { return m_signal.load(); }
  // 128 + the signal noted; `none` when none was.
  int ExitCode(int none) const noexcept {
    const int signal = Signal();
    return signal != 0 ? 128 + signal : none;
  }

 private:
  static_assert(std::atomic<int>::is_always_lock_free, "noted from signal handlers");
  std::atomic<int> m_signal{0};
};

// Installs the handlers for the life of the object: the first stop signal
// sets the flag (the run stops cleanly) and is remembered; a second one takes
// the signal's default action, so a run that does not stop can still be
// ended. A program calls HoldInterruptsUntilExit once the command has
// returned. One guard at a time.
class CInterruptGuard {
 public:
  // onSignal: called first from the handler with the signal (so it must be
  // async-signal-safe); false leaves the flag alone (a transport that ends
  // the run its own way when its launcher ends the job).
  explicit CInterruptGuard(bool (*onSignal)(int) = nullptr);
  ~CInterruptGuard();
  CInterruptGuard(const CInterruptGuard&) = delete;
  CInterruptGuard& operator=(const CInterruptGuard&) = delete;
  const std::atomic<bool>* Flag() const;
};

// While one lives, a stop signal ends the process at once: the handler
// writes "PROGRAM: interrupted[ by SIGTERM] while WHAT" on standard error,
// removes the temporary files named below, and exits with 128 + the
// signal's number. For a call that may wait on another process as long as
// that one likes (opening a FIFO that has no reader, writing to a pipe that
// is not read), which the flag, checked between calls, would end only when
// the other process moves. A stop signal caught before the section began
// ends the process as it begins. Sections do not nest; the handler is the
// guard's, so without a guard a stop signal takes its default action.
class CStopEndsProcess {
 public:
  CStopEndsProcess(const char* program, const std::string& what);
  ~CStopEndsProcess();
  CStopEndsProcess(const CStopEndsProcess&) = delete;
  CStopEndsProcess& operator=(const CStopEndsProcess&) = delete;
};

// Named temporary files that a stop inside a CStopEndsProcess section
// removes: `path` must stay valid until it is forgotten. At most eight at a
// time (more are not removed by the handler; the program's own clean-up
// still removes them when it ends the normal way).
void RememberTemporaryName(const char* path);
void ForgetTemporaryName(const char* path);

// The first stop signal the guard caught, 0 for none.
int CaughtStopSignal();

// The exit code of a stopped run: 128 + the signal caught, 130 (as for
// Ctrl-C) when the stop came another way.
int StoppedExitCode();

// "interrupted", or "interrupted by SIGTERM" / "by SIGHUP": for the message.
const char* StoppedText();

// Once a command's outcome is decided (its file written or removed, its exit
// code known), a stop signal must not turn it into a death by signal.
// Blocks the stop signals in the calling thread, which must be the
// program's only one left; a signal then stays pending until the process
// ends.
void HoldInterruptsUntilExit();

}  // namespace host
