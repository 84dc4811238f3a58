/*
 * Keeps each event as a flag under a mutex, with a condition variable to wake its waiters. The
 * public calls turn a handle back into the event object first. Setting and resetting change the
 * flag under the lock that waiting tests it under, so no wake-up is lost.
 */
#include "platform/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

namespace {

class CEventObject final : public CKernelObject {
 public:
  explicit CEventObject(bool signalled) : m_signalled(signalled) {}

  void Set() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_signalled = true;
    }
    m_changed.notify_all();
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
  }

  bool Wait(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Taken as a number, INFINITE would be a finite wait of about 49.7 days (4294967295 ms).
    if (milliseconds == INFINITE) {
      m_changed.wait(lock, [this] { return m_signalled; });
      return true;
    }
    // The predicate ignores spurious wake-ups; a timeout of 0 returns the flag as it stands.
    return m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return m_signalled; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_signalled;
};

// Null for a null handle or another kind of kernel object.
CEventObject* AsEvent(HANDLE handle) { return dynamic_cast<CEventObject*>(handle); }

}  // namespace

HANDLE CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState, const WCHAR* lpName) {
  if (lpEventAttributes != nullptr || !bManualReset || lpName != nullptr) return nullptr;
  return new (std::nothrow) CEventObject(bInitialState != FALSE);
}

BOOL SetEvent(HANDLE event) {
  CEventObject* e = AsEvent(event);
  if (e == nullptr) return FALSE;
  e->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  CEventObject* e = AsEvent(event);
  if (e == nullptr) return FALSE;
  e->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE event, DWORD milliseconds) {
  CEventObject* e = AsEvent(event);
  if (e == nullptr) return WAIT_FAILED;
  return e->Wait(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}
