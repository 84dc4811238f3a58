// The first error of several threads: the one kept, the rest dropped.
//
// Thread-safety: any thread may call any member at any time.
#pragma once

#include <atomic>
#include <string>

#include "platform/critical_section.h"

namespace host {

class CFirstError {
 public:
  void Set(const std::string& error) {
    CSingleLock lock(m_lock);
    if (m_error.empty()) m_error = error;
    m_failed.store(true);
  }
  // Without the lock: for a loop that stops early once any thread failed.
  bool Failed() const { return m_failed.load(); }
  std::string Get() {
    CSingleLock lock(m_lock);
    return m_error;
  }

 private:
  CCriticalSection m_lock;
  std::atomic<bool> m_failed{false};
  std::string m_error SPR_GUARDED_BY(m_lock);
};

}  // namespace host
