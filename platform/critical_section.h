// Re-entrant lock and its scoped holder.
//
// CCriticalSection: the thread that holds it may enter it again; every Enter
// needs a matching Leave. Construction cannot fail on this platform; a lock
// the system refuses would surface as CMemoryException.
//
// CSingleLock: enters on construction, leaves on destruction, so the lock is
// released on every way out of a scope, exceptions included.
//
// Waiting for a state that a section guards: platform/condition_variable.h.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

class SPR_CAPABILITY("mutex") CCriticalSection {
 public:
  CCriticalSection() = default;
  CCriticalSection(const CCriticalSection&) = delete;
  CCriticalSection& operator=(const CCriticalSection&) = delete;

  void Enter() SPR_ACQUIRE() {
    m_mutex.lock();
    ++m_depth;
  }
  void Leave() SPR_RELEASE() {
    --m_depth;
    m_mutex.unlock();
  }

 private:
  friend class CConditionVariable;  // leaves and re-enters around a wait

  std::recursive_mutex m_mutex;
  int m_depth = 0;  // Enters not yet left; read and written only by the holder
};

class SPR_SCOPED_CAPABILITY CSingleLock {
 public:
  explicit CSingleLock(CCriticalSection& cs) SPR_ACQUIRE(cs) : m_cs(cs) { m_cs.Enter(); }
  ~CSingleLock() SPR_RELEASE() { m_cs.Leave(); }
  CSingleLock(const CSingleLock&) = delete;
  CSingleLock& operator=(const CSingleLock&) = delete;

 private:
  CCriticalSection& m_cs;
};
