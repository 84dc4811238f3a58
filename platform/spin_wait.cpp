#include "platform/spin_wait.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Tells the core that this is a spin loop: on x86 the pause instruction
// frees the pipeline for the sibling hyperthread and keeps the loop from
// flooding the memory system with reads of the same line.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

int* WordAddress(std::atomic<std::uint32_t>& word) { return reinterpret_cast<int*>(&word); }

// Sleeps while *word == seen, for at most `timeout` (negative or max: no
// limit). Returns at once when the word already differs; may return early
// (a signal, a spurious wake-up): the caller checks the word again.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, std::chrono::nanoseconds timeout) {
  timespec ts{};
  timespec* limit = nullptr;
  if (timeout != kWaitForever) {
    const auto ns = timeout.count() < 0 ? 0 : timeout.count();
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
    limit = &ts;
  }
  syscall(SYS_futex, WordAddress(word), FUTEX_WAIT_PRIVATE, static_cast<int>(seen), limit, nullptr, 0);
}

std::atomic<int> g_seats{0};
std::atomic<int> g_claims{0};

}  // namespace

void CWaitWord::WakeSleepers() {
  // Sequentially consistent on both sides (here and in WaitWhile): either
  // a sleeper's registration is seen here, or the sleeper sees the new word
  // before it sleeps; the kernel's own check of the word covers the rest.
  // Taking the registrations (the exchange) makes the changes that follow
  // before a woken thread has left, or another has gone to sleep, wake no
  // one again: a run of pushes to a sleeping receiver costs one call. A
  // registration taken by another waker is woken by that waker's call.
  if (m_unwoken.load(std::memory_order_seq_cst) != 0 && m_unwoken.exchange(0, std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, WordAddress(m_word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    m_wakeCalls.fetch_add(1, std::memory_order_relaxed);
  }
}

void CWaitWord::Publish(std::uint32_t value) {
  m_word.store(value, std::memory_order_seq_cst);
  WakeSleepers();
}

std::uint32_t CWaitWord::Advance() {
  const std::uint32_t value = m_word.fetch_add(1, std::memory_order_seq_cst) + 1;
  WakeSleepers();
  return value;
}

std::uint32_t CWaitWord::AdvanceQuietly() { return m_word.fetch_add(1, std::memory_order_seq_cst) + 1; }

WaitOutcome CWaitWord::WaitWhile(std::uint32_t seen, std::chrono::nanoseconds spin, std::chrono::nanoseconds timeout,
                                 const CSpinSeat* seat) {
  WaitOutcome outcome;
  outcome.value = m_word.load(std::memory_order_acquire);
  if (outcome.value != seen) {
    outcome.changed = true;
    return outcome;
  }
  if (timeout <= std::chrono::nanoseconds::zero()) return outcome;
  const auto start = Clock::now();
  const bool forever = timeout == kWaitForever;
  const auto end = forever ? Clock::time_point::max() : start + timeout;
  if (spin > std::chrono::nanoseconds::zero() && seat != nullptr && !seat->MaySpin()) outcome.spinDenied = true;
  if (spin > std::chrono::nanoseconds::zero() && !outcome.spinDenied) {
    outcome.spun = true;
    const auto spinEnd = spin >= timeout ? end : start + spin;
    auto nextYield = start + kYieldInterval;
    for (unsigned i = 1;; ++i) {
      CpuRelax();
      outcome.value = m_word.load(std::memory_order_acquire);
      if (outcome.value != seen) {
        outcome.changed = true;
        return outcome;
      }
      // The clock is read every 32 pauses (a few hundred nanoseconds).
      if ((i & 31) != 0) continue;
      const auto now = Clock::now();
      if (now >= spinEnd) break;
      if (seat != nullptr && !seat->MaySpin()) {
        outcome.spinDenied = true;
        break;
      }
      if (now >= nextYield) {
        sched_yield();
        nextYield = now + kYieldInterval;
      }
    }
  }
  m_sleepers.fetch_add(1, std::memory_order_seq_cst);
  for (;;) {
    outcome.value = m_word.load(std::memory_order_seq_cst);
    if (outcome.value != seen) {
      outcome.changed = true;
      break;
    }
    auto left = kWaitForever;
    if (!forever) {
      const auto now = Clock::now();
      if (now >= end) break;
      left = end - now;
    }
    // Registered before the last look at the word ahead of every sleep. A
    // registration left over (the word changed just after it, a timeout)
    // costs a waker one needless call at most; it is never taken back,
    // since it may be another sleeper's too.
    m_unwoken.store(1, std::memory_order_seq_cst);
    outcome.value = m_word.load(std::memory_order_seq_cst);
    if (outcome.value != seen) {
      outcome.changed = true;
      break;
    }
    outcome.slept = true;
    FutexWait(m_word, seen, left);
  }
  m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
  // A final read: the word may have changed as the timeout passed.
  if (!outcome.changed) {
    outcome.value = m_word.load(std::memory_order_acquire);
    outcome.changed = outcome.value != seen;
  }
  return outcome;
}

void CSpinLock::Enter() {
  for (unsigned i = 1;; ++i) {
    // Read before the exchange, so that waiters share the line until it is
    // released instead of taking it from one another.
    if (!m_held.load(std::memory_order_relaxed) && !m_held.exchange(true, std::memory_order_acquire)) return;
    CpuRelax();
    if ((i & 63) == 0) sched_yield();
  }
}

int UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

CSpinSeat::CSpinSeat(int cpus) : m_cpus(cpus > 0 ? cpus : UsableCpus()), m_enrolled(true) { g_seats.fetch_add(1); }

CSpinSeat::CSpinSeat(ClaimedCpu, int cpus) : m_cpus(cpus > 0 ? cpus : UsableCpus()), m_enrolled(false) {}

CSpinSeat::~CSpinSeat() {
  if (m_enrolled) g_seats.fetch_sub(1);
}

bool CSpinSeat::MaySpin() const {
  return g_seats.load(std::memory_order_relaxed) + g_claims.load(std::memory_order_relaxed) <= m_cpus;
}

int CSpinSeat::Taken() { return g_seats.load(); }

CCpuClaim::CCpuClaim(int cpus) : m_cpus(cpus > 0 ? cpus : 0) { g_claims.fetch_add(m_cpus); }

CCpuClaim::~CCpuClaim() { g_claims.fetch_sub(m_cpus); }

int CCpuClaim::Made() { return g_claims.load(); }

}  // namespace platform
