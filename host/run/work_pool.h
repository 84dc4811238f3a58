// A fixed set of threads for one command. The threads are started from a
// helper thread, so that the caller can load the module and set the job up
// meanwhile; then the pool runs one job at a time, every thread calling the
// job with its own index. Start, WaitFor and Size are for the thread that
// owns the pool; the job runs on the pool's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

class CWorkPool {
 public:
  // Starts up to `threads` threads (at least 1 asked); returns at once.
  explicit CWorkPool(int threads);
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
  // True once every thread has returned from the current job; false when
  // the timeout passed first.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  void Serve(int index);
  void JoinStarter();

  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::thread> m_threads;  // written by the starter until it is joined
  std::thread m_starter;
  bool m_started = false;  // the starter has been joined
  std::function<void(int)> m_job;
  unsigned long m_generation = 0;  // jobs started
  int m_running = 0;               // threads still in the current job
  bool m_stop = false;
};

}  // namespace host
