// A fixture for the platform-only check (never compiled): each line below
// names a lock or condition that only platform/ may know.
#include <mutex>
#include <condition_variable>
struct CUsesStdLocks {
  std::mutex m;
  std::condition_variable_any changed;
  void F() { std::lock_guard<std::mutex> lock(m); }
  void G() { std::unique_lock<std::mutex> lock(m); }
  std::recursive_mutex r;
  pthread_mutex_t p;
};
