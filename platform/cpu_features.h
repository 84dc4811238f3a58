// The instruction-set features this machine lets code use, and the rule
// that picks one of several code paths by them.
//
// A feature counts only when the CPU has it (CPUID) and, for those with a
// register state of their own, the OS saves that state on a context switch
// (XCR0, read with xgetbv, which exists only when CPUID leaf 1 ECX bit 27,
// OSXSAVE, is set):
//   sse2      leaf 1 EDX bit 26
//   avx2      leaf 1 ECX bit 28 (AVX) and leaf 7 EBX bit 5; XCR0 SSE and AVX (bits 1, 2)
//   avx512f   leaf 7 EBX bit 16  \  each also XCR0 SSE, AVX, opmask,
//   avx512dq  leaf 7 EBX bit 17   | ZMM_Hi256 and Hi16_ZMM
//   avx512bw  leaf 7 EBX bit 30   | (bits 1, 2, 5, 6, 7)
//   avx512vl  leaf 7 EBX bit 31  /
// The names are the ones written in the module's version block
// (framework/version_block.h) and read back by the host, so the module and
// the host decide by the same words and the same rule.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// A set of features, one bit each.
using CpuFeatureSet = unsigned;

inline constexpr CpuFeatureSet kCpuSse2 = 1u << 0;
inline constexpr CpuFeatureSet kCpuAvx2 = 1u << 1;
inline constexpr CpuFeatureSet kCpuAvx512F = 1u << 2;
inline constexpr CpuFeatureSet kCpuAvx512Dq = 1u << 3;
inline constexpr CpuFeatureSet kCpuAvx512Bw = 1u << 4;
inline constexpr CpuFeatureSet kCpuAvx512Vl = 1u << 5;
// Stands for a feature name this build does not know: no machine has it, so
// a code path that needs it is never chosen.
inline constexpr CpuFeatureSet kCpuUnknownFeature = 1u << 31;

struct CPU_FEATURE_NAME {
  CpuFeatureSet feature;
  const char* pszName;
};

// Every known feature once, in the order a list of features is written.
inline constexpr CPU_FEATURE_NAME kCpuFeatureNames[] = {
    {kCpuSse2, "sse2"},         {kCpuAvx2, "avx2"},         {kCpuAvx512F, "avx512f"},
    {kCpuAvx512Dq, "avx512dq"}, {kCpuAvx512Bw, "avx512bw"}, {kCpuAvx512Vl, "avx512vl"},
};

// The feature of this name (exact, case-sensitive), else kCpuUnknownFeature.
constexpr CpuFeatureSet CpuFeatureNamed(std::string_view name) {
  for (const CPU_FEATURE_NAME& f : kCpuFeatureNames)
    if (name == f.pszName) return f.feature;
  return kCpuUnknownFeature;
}

constexpr bool HasCpuFeatures(CpuFeatureSet have, CpuFeatureSet needed) { return (needed & ~have) == 0; }

// The choice among code paths listed in priority order: the index of the
// first whose needed features `have` holds, else the last one (the list's
// fallback). `neededAt(i)` gives path i's features; count must be at least 1.
template <typename NeededAt>
constexpr std::size_t FirstRunnable(std::size_t count, CpuFeatureSet have, NeededAt neededAt) {
  for (std::size_t i = 0; i < count; ++i)
    if (HasCpuFeatures(have, neededAt(i))) return i;
  return count - 1;
}

// The features the registers show: CPUID leaf 1 ECX and EDX, leaf 7
// sub-leaf 0 EBX (0 where the CPU has no leaf 7) and XCR0 (0 where OSXSAVE
// is clear; ignored then).
CpuFeatureSet CpuFeaturesFrom(unsigned leaf1Ecx, unsigned leaf1Edx, unsigned leaf7Ebx, unsigned long long xcr0);

// The CPU's name as its maker wrote it into CPUID leaves 0x80000002 to
// 0x80000004 (what Linux shows as "model name" in /proc/cpuinfo), without
// the spaces around it; "" where the CPU has no such leaves or off x86-64.
std::string CpuBrandString();

// This machine's features: the registers read on the first call (a
// function-local static: concurrent first calls are safe), never the
// environment. 0 off x86-64.
CpuFeatureSet ThisCpuFeatures();

}  // namespace platform
