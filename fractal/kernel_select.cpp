// The kernel list and the choice of the active kernel. Nothing here runs at
// load: the list, with the CPU check, is built on the first call that needs
// it (a function-local static, so concurrent first calls are safe), and the
// environment is never read.
#include <atomic>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "fractal/escape_kernels.h"
#include "platform/exceptions.h"

namespace fractal {
namespace {

#if defined(__x86_64__)
bool CpuHasAvx2() {
  // Also true only when the OS saves the 256-bit register state.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool CpuHasAvx512() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned leaf1Ecx = ecx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const unsigned leaf7Ebx = ebx;
  unsigned long long xcr0 = 0;
  if ((leaf1Ecx >> 27) & 1u) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
  }
  return Avx512Usable(leaf1Ecx, leaf7Ebx, xcr0);
}
#endif

struct KERNEL_LIST {
  std::vector<ESCAPE_KERNEL> entries;  // as many as are added; never changed after the probe
  int count = 0;
};

KERNEL_LIST Probe() {
  KERNEL_LIST list;
  auto add = [&list](const char* name, PFN_ESCAPE_COUNTS counts, bool supported) {
    list.entries.push_back(ESCAPE_KERNEL{name, counts, supported});
    list.count = static_cast<int>(list.entries.size());
  };
#if defined(__x86_64__)
  const bool avx2 = CpuHasAvx2();
  add("avx512", EscapeCountsAvx512, avx2 && CpuHasAvx512());
  add("avx2", EscapeCountsAvx2, avx2);
  add("avx2-batched", EscapeCountsAvx2Batched, avx2);
  add("sse2", EscapeCountsSse2, true);
#endif
  add("scalar", EscapeCountsScalar, true);
  return list;
}

const KERNEL_LIST& List() {
  static const KERNEL_LIST list = Probe();
  return list;
}

// The forced kernel, or null for the default. Constant-initialised.
std::atomic<const ESCAPE_KERNEL*> g_forced{nullptr};

}  // namespace

bool Avx512Usable(unsigned leaf1Ecx, unsigned leaf7Ebx, unsigned long long xcr0) {
  constexpr unsigned kOsxsave = 1u << 27;
  // F (16), DQ (17), BW (30), VL (31).
  constexpr unsigned kFeatures = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  // SSE (1), AVX (2), opmask (5), ZMM_Hi256 (6), Hi16_ZMM (7).
  constexpr unsigned long long kState = 0xE6;
  return (leaf1Ecx & kOsxsave) != 0 && (leaf7Ebx & kFeatures) == kFeatures && (xcr0 & kState) == kState;
}

int EscapeKernelCount() { return List().count; }

const ESCAPE_KERNEL& EscapeKernelAt(int nIndex) {
  if (nIndex < 0 || nIndex >= List().count) ThrowInvalidArgException("no escape kernel " + std::to_string(nIndex));
  return List().entries[nIndex];
}

const ESCAPE_KERNEL* FindEscapeKernel(std::string_view name) {
  const KERNEL_LIST& list = List();
  for (int i = 0; i < list.count; ++i) {
    if (name == list.entries[i].pszName) return &list.entries[i];
  }
  return nullptr;
}

const ESCAPE_KERNEL& DefaultEscapeKernel() {
  static const ESCAPE_KERNEL* const chosen = [] {
    const KERNEL_LIST& list = List();
    for (int i = 0; i < list.count; ++i) {
      if (list.entries[i].bSupported) return &list.entries[i];
    }
    return &list.entries[list.count - 1];
  }();
  return *chosen;
}

const ESCAPE_KERNEL& ActiveEscapeKernel() {
  const ESCAPE_KERNEL* forced = g_forced.load(std::memory_order_acquire);
  return forced != nullptr ? *forced : DefaultEscapeKernel();
}

void ForceEscapeKernel(std::string_view name) {
  if (name.empty()) {
    g_forced.store(nullptr, std::memory_order_release);
    return;
  }
  const ESCAPE_KERNEL* named = FindEscapeKernel(name);
  if (named == nullptr) {
    std::string choices;
    for (int i = 0; i < EscapeKernelCount(); ++i) choices += std::string(i ? ", " : "") + EscapeKernelAt(i).pszName;
    ThrowInvalidArgException("escape kernel '" + std::string(name) + "' is not a kernel of this build (" + choices + ")");
  }
  if (!named->bSupported) ThrowInvalidArgException("escape kernel '" + std::string(name) + "' is not supported by this CPU");
  g_forced.store(named, std::memory_order_release);
}

}  // namespace fractal
