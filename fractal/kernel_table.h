// The escape kernels compiled into this build: names, entry points and the
// CPU features each needs, in priority order. kernel_select.cpp probes this
// table, and the module's version block lists it (its EscapeKernels key,
// framework/version_block.h) as text made here at compile time, so the
// module's choice and what the host reads of it are one fact.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

#include "fractal/escape_kernels.h"
#include "framework/version_block.h"
#include "platform/cpu_features.h"

namespace fractal {

struct ESCAPE_KERNEL_ENTRY {
  const char* pszName;
  PFN_ESCAPE_COUNTS pfnCounts;
  platform::CpuFeatureSet needs;
};

inline constexpr ESCAPE_KERNEL_ENTRY kEscapeKernelTable[] = {
#if defined(__x86_64__)
    // Its unit is built for AVX-512 F, DQ, BW and VL, which lets the
    // compiler use AVX2 instructions as well.
    {"avx512", EscapeCountsAvx512,
     platform::kCpuAvx2 | platform::kCpuAvx512F | platform::kCpuAvx512Dq | platform::kCpuAvx512Bw |
         platform::kCpuAvx512Vl},
    {"avx2", EscapeCountsAvx2, platform::kCpuAvx2},
    {"avx2-batched", EscapeCountsAvx2Batched, platform::kCpuAvx2},
    {"sse2", EscapeCountsSse2, platform::kCpuSse2},
#endif
    {"scalar", EscapeCountsScalar, 0},
};

inline constexpr std::size_t kEscapeKernelTableSize = std::size(kEscapeKernelTable);
static_assert(kEscapeKernelTable[kEscapeKernelTableSize - 1].needs == 0,
              "the last kernel is the fallback: it must run everywhere");

namespace detail {

constexpr bool EveryNeedHasAName() {
  platform::CpuFeatureSet named = 0;
  for (const platform::CPU_FEATURE_NAME& f : platform::kCpuFeatureNames) named |= f.feature;
  for (const ESCAPE_KERNEL_ENTRY& k : kEscapeKernelTable)
    if ((k.needs & ~named) != 0) return false;
  return true;
}
static_assert(EveryNeedHasAName(), "a needed feature without a name would be left out of the list");

// Writes the EscapeKernels value through put(char), features in the order
// of platform::kCpuFeatureNames.
template <typename Put>
constexpr void WriteEscapeKernelList(Put&& put) {
  bool firstKernel = true;
  for (const ESCAPE_KERNEL_ENTRY& k : kEscapeKernelTable) {
    if (!firstKernel) put(kKernelSeparator);
    firstKernel = false;
    for (char c : std::string_view(k.pszName)) put(c);
    put(kKernelFeaturesSeparator);
    bool firstFeature = true;
    for (const platform::CPU_FEATURE_NAME& f : platform::kCpuFeatureNames) {
      if ((k.needs & f.feature) == 0) continue;
      if (!firstFeature) put(kFeatureSeparator);
      firstFeature = false;
      for (char c : std::string_view(f.pszName)) put(c);
    }
  }
}

constexpr std::size_t EscapeKernelListLength() {
  std::size_t n = 0;
  WriteEscapeKernelList([&n](char) { ++n; });
  return n;
}

}  // namespace detail

// The EscapeKernels value, without a terminator.
constexpr std::array<char, detail::EscapeKernelListLength()> EscapeKernelListText() {
  std::array<char, detail::EscapeKernelListLength()> text{};
  std::size_t n = 0;
  detail::WriteEscapeKernelList([&text, &n](char c) { text[n++] = c; });
  return text;
}

}  // namespace fractal
