/*
 * Works out which vector instruction sets are usable and reads the processor's brand text. Probe
 * gathers the raw CPUID and XCR0 values, and CpuFeaturesFrom turns them into flags without
 * touching the hardware, so it can be given made-up values. On targets other than x86-64 the
 * results are empty.
 */
#include "platform/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform {

CpuFeatureSet CpuFeaturesFrom(unsigned leaf1Ecx, unsigned leaf1Edx, unsigned leaf7Ebx, unsigned long long xcr0) {
  constexpr unsigned kOsxsave = 1u << 27;
  constexpr unsigned kAvx = 1u << 28;
  constexpr unsigned kSse2 = 1u << 26;
  // XCR0: SSE (1), AVX (2); with opmask (5), ZMM_Hi256 (6), Hi16_ZMM (7).
  constexpr unsigned long long kAvxState = 0x06;
  // 0xE6 is 1110 0110 in binary: bits 1, 2, 5, 6 and 7.
  constexpr unsigned long long kAvx512State = 0xE6;
  const bool osSaves = (leaf1Ecx & kOsxsave) != 0;
  // A CPU flag alone is not enough: unless the system saves the wider registers, their
  // instructions fault. Every bit of the mask must be set, so an xcr0 of 0x02 gives no AVX2.
  const bool avxState = osSaves && (xcr0 & kAvxState) == kAvxState;
  const bool avx512State = osSaves && (xcr0 & kAvx512State) == kAvx512State;

  CpuFeatureSet set = 0;
  if ((leaf1Edx & kSse2) != 0) set |= kCpuSse2;
  if (avxState && (leaf1Ecx & kAvx) != 0 && ((leaf7Ebx >> 5) & 1u) != 0) set |= kCpuAvx2;
  if (avx512State) {
    const struct {
      unsigned bit;
      CpuFeatureSet feature;
    } avx512[] = {{16, kCpuAvx512F}, {17, kCpuAvx512Dq}, {30, kCpuAvx512Bw}, {31, kCpuAvx512Vl}};
    for (const auto& f : avx512)
      if (((leaf7Ebx >> f.bit) & 1u) != 0) set |= f.feature;
  }
  return set;
}

namespace {

CpuFeatureSet Probe() {
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
  const unsigned leaf1Ecx = ecx;
  const unsigned leaf1Edx = edx;
  unsigned leaf7Ebx = 0;
  // Without leaf 7 the value stays 0, which leaves AVX2 and AVX-512 off.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) leaf7Ebx = ebx;
  unsigned long long xcr0 = 0;
  // xgetbv is an invalid instruction unless OSXSAVE is set, so this test must come first.
  if ((leaf1Ecx >> 27) & 1u) {
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    xcr0 = (static_cast<unsigned long long>(hi) << 32) | lo;
  }
  return CpuFeaturesFrom(leaf1Ecx, leaf1Edx, leaf7Ebx, xcr0);
#else
  return 0;
#endif
}

}  // namespace

std::string CpuBrandString() {
#if defined(__x86_64__)
  if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000004u) return {};
  // Three leaves of 16 bytes, plus one byte that stays NUL to end the text.
  char text[49] = {};
  for (unsigned i = 0; i < 3; ++i) {
    unsigned regs[4] = {};
    __get_cpuid(0x80000002u + i, &regs[0], &regs[1], &regs[2], &regs[3]);
    // Registers hold their characters lowest byte first: i = 1, r = 2, b = 3 fills text[27].
    for (unsigned r = 0; r < 4; ++r)
      for (unsigned b = 0; b < 4; ++b) text[16 * i + 4 * r + b] = static_cast<char>(regs[r] >> (8 * b));
  }
  std::string name(text);  // up to the first NUL
  const std::size_t first = name.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return name.substr(first, name.find_last_not_of(' ') - first + 1);
#else
  return {};
#endif
}

CpuFeatureSet ThisCpuFeatures() {
  // Probed once, on the first call; concurrent first callers wait for that result.
  static const CpuFeatureSet features = Probe();
  return features;
}

}  // namespace platform
