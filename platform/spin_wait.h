// Waiting for a word to change, for threads that expect the change soon.
//
// CWaitWord: a 32-bit word that threads wait on until it differs from the
// value they saw. A waiter first spins on it (a pause instruction between
// reads, and a yield of the CPU every kYieldInterval in case another thread
// waits to run there) for a bound the caller gives, then sleeps in the
// kernel on the word's address. Publish and Advance store a new value and
// wake every sleeper in one system call, and make none when no thread
// sleeps or every sleeper has been woken already and not slept again.
// Neither side takes a lock: threads woken together do not queue on one
// mutex, and a spinning thread sees the change within a few hundred
// nanoseconds without being woken at all. All calls are thread-safe; the
// word's stores are releases and its loads acquires, so what a thread wrote
// before Publish is visible to every thread that has seen the new value.
//
// CSpinSeat: spinning pays only while each spinning thread has a CPU to
// itself; otherwise it takes the CPU from a thread with work. A seat enrols
// its thread in the process-wide count of threads that may spin, and
// MaySpin says whether that count, with the claims below, is at most the
// CPUs the process may run on (sched_getaffinity when the seat is taken, or
// a count given for tests). A thread holding a seat hands it to WaitWhile,
// which looks at it as it spins.
//
// CCpuClaim: threads that must run while others wait for work from them (a
// node's message thread, the master of a node run, band threads started
// for one job) claim CPUs for as long as the claim lives: a claimed CPU
// counts like a seat, but spins only through a claimed seat.
//
// A claimed seat (CSpinSeat(kClaimedCpu)) is for a thread whose CPU a claim
// already counts, such as a message thread between two messages: it enrols
// nothing, and lets its thread spin by the same rule as any seat.
//
// CSpinLock: a lock for sections of a few microseconds that several threads
// enter at once (the copy of one image line). A thread that finds it held
// spins with a pause and offers its CPU every 64 reads, and never sleeps in
// the kernel: a mutex's waiter sleeps at once, and a woken thread waits for
// its CPU, which costs more than the section. Not re-entrant. Enter
// acquires and Leave releases, so what the holder wrote is seen by the
// next holder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/thread_annotations.h"

namespace platform {

// What one wait did; the counters of the pools that wait are built on it.
struct WaitOutcome {
  bool changed = false;  // the word differed from the value given (else the timeout passed)
  bool spun = false;     // the wait spun at all
  bool slept = false;    // the wait slept in the kernel at least once
  bool spinDenied = false;  // its seat did not let it spin, or stopped it spinning
  std::uint32_t value = 0;  // the word as the wait last read it
};

class CSpinSeat;

inline constexpr std::chrono::nanoseconds kWaitForever = std::chrono::nanoseconds::max();
// How long a spinning thread keeps its CPU before it offers it to another.
inline constexpr std::chrono::microseconds kYieldInterval{50};

class CWaitWord {
 public:
  explicit CWaitWord(std::uint32_t initial = 0) : m_word(initial) {}
  CWaitWord(const CWaitWord&) = delete;
  CWaitWord& operator=(const CWaitWord&) = delete;

  std::uint32_t Load() const { return m_word.load(std::memory_order_acquire); }
  // Stores `value` and wakes every thread waiting on the word.
  void Publish(std::uint32_t value);
  // Adds one (wrapping) and wakes every waiting thread; returns the new value.
  std::uint32_t Advance();
  // Adds one and wakes no sleeper: a change that only the threads spinning
  // on the word need to see now. A sleeper sees it when it is next woken.
  std::uint32_t AdvanceQuietly();
  // Returns once the word is not `seen` or `timeout` has passed; spins for
  // up to `spin` of that first (zero: sleeps at once), and with a seat only
  // while the seat may spin (it stops when more seats are taken meanwhile).
  WaitOutcome WaitWhile(std::uint32_t seen, std::chrono::nanoseconds spin,
                        std::chrono::nanoseconds timeout = kWaitForever, const CSpinSeat* seat = nullptr);
  // Threads asleep on the word at this moment (for tests and counters).
  int Sleepers() const { return static_cast<int>(m_sleepers.load(std::memory_order_acquire)); }
  // The wake-up system calls the word's changes have made (for tests).
  long WakeCalls() const { return m_wakeCalls.load(std::memory_order_relaxed); }

 private:
  void WakeSleepers();

  std::atomic<std::uint32_t> m_word;
  std::atomic<std::uint32_t> m_sleepers{0};  // threads between going to sleep and leaving
  // Non-zero: a thread may be asleep that no waker has woken since it
  // last registered (WaitWhile); a change must wake the sleepers.
  std::atomic<std::uint32_t> m_unwoken{0};
  std::atomic<long> m_wakeCalls{0};
};
static_assert(sizeof(std::atomic<std::uint32_t>) == 4, "the kernel waits on a 32-bit word");

// The CPUs the calling thread may run on (sched_getaffinity), at least 1.
int UsableCpus();

// Tags the seat of a thread that a CCpuClaim counts.
struct ClaimedCpu {};
inline constexpr ClaimedCpu kClaimedCpu{};

class CSpinSeat {
 public:
  // cpus: the CPUs to count against; 0 takes UsableCpus().
  explicit CSpinSeat(int cpus = 0);
  // A seat that enrols nothing: its thread is counted by a claim.
  explicit CSpinSeat(ClaimedCpu, int cpus = 0);
  ~CSpinSeat();
  CSpinSeat(const CSpinSeat&) = delete;
  CSpinSeat& operator=(const CSpinSeat&) = delete;

  // True while the threads holding seats in the process are at most the CPUs.
  bool MaySpin() const;
  // Seats taken in the process now.
  static int Taken();

 private:
  int m_cpus;
  bool m_enrolled;
};

class CCpuClaim {
 public:
  explicit CCpuClaim(int cpus = 1);
  ~CCpuClaim();
  CCpuClaim(const CCpuClaim&) = delete;
  CCpuClaim& operator=(const CCpuClaim&) = delete;
  // CPUs claimed in the process now.
  static int Made();

 private:
  int m_cpus;
};

class SPR_CAPABILITY("mutex") CSpinLock {
 public:
  CSpinLock() = default;
  CSpinLock(const CSpinLock&) = delete;
  CSpinLock& operator=(const CSpinLock&) = delete;

  // The analysis cannot see an atomic flag as the capability.
  void Enter() SPR_ACQUIRE() SPR_NO_THREAD_SAFETY_ANALYSIS;
  void Leave() SPR_RELEASE() SPR_NO_THREAD_SAFETY_ANALYSIS { m_held.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> m_held{false};
};

// Holds a spin lock for its scope.
class SPR_SCOPED_CAPABILITY CSpinLockHold {
 public:
  explicit CSpinLockHold(CSpinLock& lock) SPR_ACQUIRE(lock) : m_lock(lock) { m_lock.Enter(); }
  ~CSpinLockHold() SPR_RELEASE() { m_lock.Leave(); }
  CSpinLockHold(const CSpinLockHold&) = delete;
  CSpinLockHold& operator=(const CSpinLockHold&) = delete;

 private:
  CSpinLock& m_lock;
};

}  // namespace platform
