// A fixed set of threads for one command. The constructor starts them on
// the caller's thread, before the caller loads the module and sets the job
// up, so that they are on their CPUs when the first job comes (measured: a
// helper thread that started them while the caller went on reached the
// first part no sooner, since the helper itself waits for a CPU about as
// long as the starts take, and it moved the wait for the last thread into
// the job's time; docs/thread-start.md). Then the pool runs one job at a
// time, every thread calling the job with its own index. Start, WaitFor, Size and the destructor are for
// the thread that owns the pool; the job runs on the pool's threads.
//
// Between jobs a thread spins (platform/spin_wait.h) for the pool's spin
// bound and then sleeps, so that a job handed out soon after the last one,
// or soon after the pool was made, finds its threads on their CPUs; a pool
// left without work sleeps once the bound has passed. A thread spins only
// while the threads of every pool in the process, with the CPUs claimed for
// threads that hand out work (platform::CCpuClaim), are no more than the
// CPUs the process may use. Handing a job out and reporting it
// done take no lock: the job and its generation are published through one
// word the threads wait on, and the last thread to finish wakes the owner
// through another.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/critical_section.h"
#include "platform/spin_wait.h"
#include "platform/thread_annotations.h"

namespace host {

struct WorkPoolOptions {
  // Measured: a render's threads wait 0.3 to 2 ms for the module's load and
  // the job's set-up, and 0.3 to 4 ms between the renders of --repeat
  // (docs/thread-start.md).
  static constexpr std::chrono::nanoseconds kDefaultSpin = std::chrono::milliseconds(5);

  int threads = 1;  // at least 1 is started
  // How long an idle thread spins before it sleeps (zero: it never spins).
  std::chrono::nanoseconds spin = kDefaultSpin;
  // The CPUs the spinning threads are counted against (0: the process's).
  int cpus = 0;
};

// What the pool's threads did while they waited for a job (sums over the
// threads; a stop counts as a wait too).
struct WorkPoolCounters {
  long waits = 0;           // waits that ended with a job or the stop
  long wokenSpinning = 0;   // ... that found it without sleeping (spinning, or it was there)
  long wokenFromSleep = 0;  // ... that had slept
  long spinsRefused = 0;    // waits not let spin, or stopped spinning: more threads than CPUs
  int sleepingNow = 0;      // threads asleep at the moment
};

class CWorkPool {
 public:
  // Starts up to `threads` threads (at least 1 asked); returns when they
  // are started (not when they run).
  explicit CWorkPool(int threads);
  explicit CWorkPool(const WorkPoolOptions& options);
  // Waits for a running job to return, then stops and joins the threads.
  ~CWorkPool();
  CWorkPool(const CWorkPool&) = delete;
  CWorkPool& operator=(const CWorkPool&) = delete;

  // The threads that could be started (0 when none could); waits for the
  // start to end.
  int Size();
  // Every pool thread runs job(index), index 0 .. Size() - 1. Returns at
  // once; the previous job must have finished (WaitFor returned true).
  void Start(std::function<void(int)> job);
  // No job is coming soon: the threads that spin for one sleep now instead
  // of at the end of the bound, and leave the CPUs to the owner. Like
  // Start, only while no job runs; the next Start wakes them.
  void Rest();
  // True once every thread has returned from the current job; false when
  // the timeout passed first. The owner sleeps while it waits (it does not
  // spin: that would take a CPU from the job).
  bool WaitFor(std::chrono::milliseconds timeout);
  // Any thread may read these at any time.
  WorkPoolCounters Counters() const;

 private:
  void Serve(int index);
  void JoinStarter();

  const WorkPoolOptions m_options;
  CCriticalSection m_startLock;
  std::vector<std::thread> m_threads SPR_GUARDED_BY(m_startLock);  // grown by the constructor
  bool m_started = false;  // m_size is set (owner only)
  int m_size = 0;          // threads started, once m_started (owner only)

  // Written by the owner while no job runs; read by the threads once they
  // have seen m_generation change.
  std::function<void(int)> m_job;
  std::atomic<bool> m_stop{false};
  platform::CWaitWord m_generation;  // jobs handed out, rests and the stop
  std::atomic<std::uint32_t> m_jobGeneration{0};  // m_generation's value for the current job
  std::atomic<int> m_running{0};     // threads still in the current job
  platform::CWaitWord m_finished;    // jobs finished by every thread

  std::atomic<long> m_waits{0}, m_wokenSpinning{0}, m_wokenFromSleep{0}, m_spinsRefused{0};
};

}  // namespace host
