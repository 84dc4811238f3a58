// A value behind a lock of its own, with a hook told of every change.
//
// CInterlockedType<T>: a value with its own re-entrant lock and a virtual
//   OnChange(newValue, oldValue), called under the lock whenever an operation
//   changes the value, the new value first.
// CInterlockedScalar<T>: Get, Set and Increment. Set calls the hook only when
//   the value differs and returns the value held when the lock is released
//   (a hook may have changed it). Increment wraps as T does and always calls
//   the hook. If the hook throws, the stored value stays, the lock is left and
//   the exception propagates.
//   Load and CountOne take no lock and call no hook, for counters whose hook
//   does nothing (CInterlockedScalar's own; CZeroEvent hides both): Load
//   reads the value (an acquire), CountOne adds one, wrapping, and returns
//   the new value (an acquire and a release). So what a thread wrote before
//   its CountOne is visible to the thread whose CountOne comes after it,
//   the last counter of a run seeing every earlier one's. The value is one
//   atomic word that the locked operations change with read-modify-writes
//   too, so no count is lost whichever way threads count at once.
// CZeroEvent<T>: drives two manual-reset events: m_hZero signalled while the
//   value is zero, m_hNonZero while it is not.
//
// Thread-safety: any thread may call any operation. Operations on one object
// are serialised; two objects are never locked together, so comparing two
// counters reads each under its own lock in turn.
//
// The host operates on these members of the plugin object directly, so the
// member order and the virtual slots are part of the shared declaration.
#pragma once

#include <atomic>

#include "platform/critical_section.h"
#include "platform/event.h"
#include "platform/types.h"

template <typename T>
class CInterlockedType {
 public:
  CInterlockedType() : m_nLockCount(0), m_Value(0) {}
  virtual ~CInterlockedType() = default;
  CInterlockedType(const CInterlockedType&) = delete;
  CInterlockedType& operator=(const CInterlockedType&) = delete;

 protected:
  virtual void OnChange(const T& newValue, const T& oldValue) {
    (void)newValue;
    (void)oldValue;
  }

  // Holds m_Lock for a scope and keeps m_nLockCount in step, also when an
  // exception leaves the scope.
  class CHold {
   public:
    explicit CHold(CInterlockedType& owner) : m_owner(owner), m_lock(owner.m_Lock) { ++m_owner.m_nLockCount; }
    ~CHold() { --m_owner.m_nLockCount; }
    CHold(const CHold&) = delete;
    CHold& operator=(const CHold&) = delete;

   private:
    CInterlockedType& m_owner;
    CSingleLock m_lock;
  };

  CCriticalSection m_Lock;
  int m_nLockCount;  // open holds of m_Lock; informational only
  std::atomic<T> m_Value;
  // The value's place and size are those of a plain T in the shared
  // declaration.
  static_assert(sizeof(std::atomic<T>) == sizeof(T) && alignof(std::atomic<T>) == alignof(T) &&
                std::atomic<T>::is_always_lock_free);
};

template <typename T>
class CInterlockedScalar : public CInterlockedType<T> {
  using Base = CInterlockedType<T>;

 public:
  T Get() {
    typename Base::CHold hold(*this);
    return this->m_Value.load(std::memory_order_acquire);
  }

  T Set(const T& value) {
    typename Base::CHold hold(*this);
    const T old = this->m_Value.exchange(value, std::memory_order_acq_rel);
    if (old != value) this->OnChange(value, old);
    return this->m_Value.load(std::memory_order_acquire);
  }

  T Increment() {
    typename Base::CHold hold(*this);
    const T old = this->m_Value.fetch_add(1, std::memory_order_acq_rel);
    this->OnChange(static_cast<T>(old + 1), old);
    return this->m_Value.load(std::memory_order_acquire);
  }

  T Load() const { return this->m_Value.load(std::memory_order_acquire); }

  T CountOne() { return static_cast<T>(this->m_Value.fetch_add(1, std::memory_order_acq_rel) + 1); }

  // For tests and diagnostics only.
  int LockCountForTesting() {
    typename Base::CHold hold(*this);
    return this->m_nLockCount - 1;
  }
};

template <typename T>
class CZeroEvent : public CInterlockedScalar<T> {
 public:
  CZeroEvent()
      : m_hZero(CreateEventW(nullptr, TRUE, TRUE, nullptr)), m_hNonZero(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~CZeroEvent() override {
    CloseHandle(m_hZero);
    CloseHandle(m_hNonZero);
  }

  // Waiters observe the state through these handles (WaitForSingleObject);
  // they stay owned by this object.
  HANDLE ZeroHandle() const { return m_hZero; }
  HANDLE NonZeroHandle() const { return m_hNonZero; }

  // Every change must drive the events.
  T Load() const = delete;
  T CountOne() = delete;

 protected:
  void OnChange(const T& newValue, const T& oldValue) override {
    if (newValue == 0 && oldValue != 0) {
      SetEvent(m_hZero);
      ResetEvent(m_hNonZero);
    } else if (newValue != 0 && oldValue == 0) {
      ResetEvent(m_hZero);
      SetEvent(m_hNonZero);
    }
  }

 private:
  HANDLE m_hZero;
  HANDLE m_hNonZero;
};
