// The kernel list and the choice of the active kernel. Nothing here runs at
// load: the list, with the CPU check, is built on the first call that needs
// it (a function-local static, so concurrent first calls are safe), and the
// environment is never read.
#include <array>
#include <atomic>
#include <string>

#include "fractal/escape_kernels.h"
#include "fractal/kernel_table.h"
#include "platform/cpu_features.h"
#include "platform/exceptions.h"

namespace fractal {
namespace {

// kEscapeKernelTable with what this machine can run; never changed after the
// probe.
using KERNEL_LIST = std::array<ESCAPE_KERNEL, kEscapeKernelTableSize>;

KERNEL_LIST Probe() {
  const platform::CpuFeatureSet have = platform::ThisCpuFeatures();
  KERNEL_LIST list{};
  for (std::size_t i = 0; i < kEscapeKernelTableSize; ++i) {
    const ESCAPE_KERNEL_ENTRY& k = kEscapeKernelTable[i];
    list[i] = ESCAPE_KERNEL{k.pszName, k.pfnCounts, platform::HasCpuFeatures(have, k.needs)};
  }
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
  constexpr platform::CpuFeatureSet kAvx512 =
      platform::kCpuAvx512F | platform::kCpuAvx512Dq | platform::kCpuAvx512Bw | platform::kCpuAvx512Vl;
  return platform::HasCpuFeatures(platform::CpuFeaturesFrom(leaf1Ecx, 0, leaf7Ebx, xcr0), kAvx512);
}

int EscapeKernelCount() { return static_cast<int>(List().size()); }

const ESCAPE_KERNEL& EscapeKernelAt(int nIndex) {
  if (nIndex < 0 || nIndex >= EscapeKernelCount()) ThrowInvalidArgException("no escape kernel " + std::to_string(nIndex));
  return List()[static_cast<std::size_t>(nIndex)];
}

const ESCAPE_KERNEL* FindEscapeKernel(std::string_view name) {
  for (const ESCAPE_KERNEL& k : List())
    if (name == k.pszName) return &k;
  return nullptr;
}

const ESCAPE_KERNEL& DefaultEscapeKernel() {
  // The rule the host applies to the version block's list.
  static const ESCAPE_KERNEL* const chosen = [] {
    const std::size_t i = platform::FirstRunnable(kEscapeKernelTableSize, platform::ThisCpuFeatures(),
                                                  [](std::size_t n) { return kEscapeKernelTable[n].needs; });
    return &List()[i];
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
