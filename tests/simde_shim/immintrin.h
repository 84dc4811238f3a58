// Stands in for the compiler's immintrin.h when fractal/escape_avx512.cpp is
// built a second time for the tests (tests/CMakeLists.txt): the AVX-512
// intrinsics the kernel uses, emulated by SIMDe on any CPU, so that the
// AVX-512 path is held to the reference on machines without it. Only that
// one object sees this header; the shipped kernel is compiled natively.
//
// SIMDe 0.7.4 lacks some of what the kernel uses, and some of what it has
// is looser than the hardware; those are defined here, to the letter of the
// instruction set:
//   - the mask type __mmask8 (not aliased in SIMDe's portable mode);
//   - _mm512_mask_cmp_pd_mask: the compare, ANDed with the mask;
//   - _mm512_mask_expandloadu_pd/_epi64: read only as many elements as the
//     mask has bits (the hardware reads no further; a read beyond is a
//     fault there and an AddressSanitizer report here);
//   - _mm512_load_pd/_mm512_store_pd and the 64-bit integer forms fault
//     (trap) on an address that is not 64-byte aligned, as the hardware
//     does;
//   - _mm512_maskz_cvtepi64_epi32 and _mm256_mask_storeu_epi32 (the masked
//     store writes only the lanes set in the mask).
// Functions of SIMDe and of this header have internal linkage (static), so
// nothing here can be merged with code of the shipped kernels.
#pragma once

#include <cstdint>
#include <cstring>

#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#if !defined(SIMDE_X86_AVX512F_NATIVE)
typedef simde__mmask8 __mmask8;
#endif

namespace sprindaval_simde_shim {

inline void TrapUnlessAligned(const void* p) {
  if ((reinterpret_cast<std::uintptr_t>(p) & 63u) != 0) __builtin_trap();
}

template <class V, class E>
static inline V ExpandLoad(V old, simde__mmask8 k, const E* p) {
  E lanes[8];
  std::memcpy(lanes, &old, sizeof lanes);
  int next = 0;
  for (int j = 0; j < 8; ++j) {
    if ((k >> j) & 1u) lanes[j] = p[next++];
  }
  V result;
  std::memcpy(&result, lanes, sizeof lanes);
  return result;
}

static inline simde__m512d LoadPd(const double* p) {
  TrapUnlessAligned(p);
  return simde_mm512_load_pd(p);
}
static inline void StorePd(double* p, simde__m512d v) {
  TrapUnlessAligned(p);
  simde_mm512_store_pd(p, v);
}
static inline simde__m512i LoadSi512(const void* p) {
  TrapUnlessAligned(p);
  return simde_mm512_load_si512(p);
}
static inline void StoreSi512(void* p, simde__m512i v) {
  TrapUnlessAligned(p);
  simde_mm512_store_si512(p, v);
}

static inline simde__m256i MaskzCvtEpi64Epi32(simde__mmask8 k, simde__m512i a) {
  std::int64_t in[8];
  std::int32_t out[8];
  std::memcpy(in, &a, sizeof in);
  for (int j = 0; j < 8; ++j) out[j] = (k >> j) & 1u ? static_cast<std::int32_t>(in[j]) : 0;
  simde__m256i result;
  std::memcpy(&result, out, sizeof out);
  return result;
}

static inline void MaskStoreuEpi32(void* p, simde__mmask8 k, simde__m256i a) {
  std::int32_t lanes[8];
  std::memcpy(lanes, &a, sizeof lanes);
  for (int j = 0; j < 8; ++j) {
    if ((k >> j) & 1u) std::memcpy(static_cast<char*>(p) + 4 * j, &lanes[j], 4);
  }
}

}  // namespace sprindaval_simde_shim

#undef _mm512_mask_cmp_pd_mask
// A macro, not a function: SIMDe needs the predicate as a constant.
#define _mm512_mask_cmp_pd_mask(k, a, b, imm) static_cast<simde__mmask8>((k) & simde_mm512_cmp_pd_mask((a), (b), (imm)))
#undef _mm512_mask_expandloadu_pd
#define _mm512_mask_expandloadu_pd(old, k, p) sprindaval_simde_shim::ExpandLoad<simde__m512d, double>((old), (k), (p))
#undef _mm512_mask_expandloadu_epi64
#define _mm512_mask_expandloadu_epi64(old, k, p) \
  sprindaval_simde_shim::ExpandLoad<simde__m512i, std::int64_t>((old), (k), reinterpret_cast<const std::int64_t*>(p))
#undef _mm512_load_pd
#define _mm512_load_pd(p) sprindaval_simde_shim::LoadPd(p)
#undef _mm512_store_pd
#define _mm512_store_pd(p, v) sprindaval_simde_shim::StorePd((p), (v))
#undef _mm512_load_si512
#define _mm512_load_si512(p) sprindaval_simde_shim::LoadSi512(p)
#undef _mm512_store_si512
#define _mm512_store_si512(p, v) sprindaval_simde_shim::StoreSi512((p), (v))
#undef _mm512_maskz_cvtepi64_epi32
#define _mm512_maskz_cvtepi64_epi32(k, a) sprindaval_simde_shim::MaskzCvtEpi64Epi32((k), (a))
#undef _mm256_mask_storeu_epi32
#define _mm256_mask_storeu_epi32(p, k, a) sprindaval_simde_shim::MaskStoreuEpi32((p), (k), (a))
