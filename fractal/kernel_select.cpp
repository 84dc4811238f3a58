#include <cstdio>
#include <cstdlib>
#include <string>

#include "fractal/escape_kernels.h"
#include "platform/exceptions.h"

namespace fractal {
namespace {

bool CpuHasAvx2() {
#if defined(__x86_64__)
  // Also true only when the OS saves the 256-bit register state.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// Dynamically initialised at start-up (the CPU check); the functions below
// other than ActiveEscapeKernel are not for use from static initialisers.
const ESCAPE_KERNEL kKernels[] = {
#if defined(__x86_64__)
    {"avx2", EscapeCountsAvx2, CpuHasAvx2()},
    {"sse2", EscapeCountsSse2, true},
#endif
    {"scalar", EscapeCountsScalar, true},
};
constexpr int kKernelCount = static_cast<int>(sizeof(kKernels) / sizeof(kKernels[0]));

const ESCAPE_KERNEL& DefaultKernel() {
  for (const auto& k : kKernels) {
    if (k.bSupported) return k;
  }
  return kKernels[kKernelCount - 1];
}

const ESCAPE_KERNEL* ChooseAtStartup() {
  std::string warning;
  const ESCAPE_KERNEL& chosen = ChooseEscapeKernel(std::getenv("SPRINDAVAL_KERNEL"), &warning);
  if (!warning.empty()) std::fprintf(stderr, "sprindaval: %s\n", warning.c_str());
  return &chosen;
}

// Dynamic initialisation at program or module start, before any line is
// computed; CalcLine then reads a plain pointer (no lock, no guard).
const ESCAPE_KERNEL* const g_pActive = ChooseAtStartup();

}  // namespace

int EscapeKernelCount() { return kKernelCount; }

const ESCAPE_KERNEL& EscapeKernelAt(int nIndex) {
  if (nIndex < 0 || nIndex >= kKernelCount) ThrowInvalidArgException("no escape kernel " + std::to_string(nIndex));
  return kKernels[nIndex];
}

const ESCAPE_KERNEL* FindEscapeKernel(std::string_view name) {
  for (const auto& k : kKernels) {
    if (name == k.pszName) return &k;
  }
  return nullptr;
}

const ESCAPE_KERNEL& ChooseEscapeKernel(const char* pszOverride, std::string* pWarning) {
  const ESCAPE_KERNEL& fallback = DefaultKernel();
  if (pszOverride == nullptr || *pszOverride == '\0') return fallback;
  const ESCAPE_KERNEL* named = FindEscapeKernel(pszOverride);
  std::string why;
  if (named == nullptr) {
    why = "is not a kernel of this build (";
    for (int i = 0; i < kKernelCount; ++i) why += std::string(i ? ", " : "") + kKernels[i].pszName;
    why += ")";
  } else if (!named->bSupported) {
    why = "is not supported by this CPU";
  } else {
    return *named;
  }
  if (pWarning != nullptr) {
    *pWarning = "SPRINDAVAL_KERNEL=" + std::string(pszOverride) + " " + why + "; using " + fallback.pszName;
  }
  return fallback;
}

// Constant-initialised, so usable before any dynamic initialisation.
constexpr ESCAPE_KERNEL kScalarBeforeStartup{"scalar", EscapeCountsScalar, true};

const ESCAPE_KERNEL& ActiveEscapeKernel() {
  // Null only while static initialisation has not reached this unit (a line
  // computed from another unit's static initialiser): the scalar kernel.
  return g_pActive != nullptr ? *g_pActive : kScalarBeforeStartup;
}

}  // namespace fractal
