// The AVX-512 kernel: eight doubles a vector, lane masks in mask registers.
// Compiled with AVX-512 F, DQ, BW and VL and without fused multiply-add (the
// build checks the object code for it, and that 512-bit code appears in this
// object only). Entered only after the CPU and OS check of kernel_select.cpp.
//
// Only these traits are specific to the instruction set; the algorithm is
// the two-phase template, which the tests also run with four-lane AVX2
// traits and with portable eight-lane traits.
//
// The tests build this file a second time with SPRINDAVAL_AVX512_EMULATED,
// against an emulation of these intrinsics (tests/simde_shim), so that the
// same code is checked on every machine: there the vector types are not
// register types, and the entry point has a name of its own.
#include <immintrin.h>

#include "fractal/escape_two_phase.h"

namespace fractal {
namespace {

struct Avx512Lanes {
  using D = __m512d;
  using M = __mmask8;
  using I = __m512i;
  static constexpr int kLanes = 8;

  static D Set1(double d) { return _mm512_set1_pd(d); }
  static D Load(const double* p) { return _mm512_load_pd(p); }
  static void Store(double* p, D v) { _mm512_store_pd(p, v); }
  // Keeps the compiler from knowing v's value.
#if defined(SPRINDAVAL_AVX512_EMULATED)
  static void Opaque(D& v) { __asm__("" : "+m"(v)); }
#else
  static void Opaque(D& v) { __asm__("" : "+v"(v)); }
#endif

  static D Mul(D a, D b) { return _mm512_mul_pd(a, b); }
  static D Add(D a, D b) { return _mm512_add_pd(a, b); }
  static D Sub(D a, D b) { return _mm512_sub_pd(a, b); }

  // One masked compare: the live lanes where !(s > t), NaN included.
  static M KeepNotGreater(M live, D s, D t) { return _mm512_mask_cmp_pd_mask(live, s, t, _CMP_NGT_UQ); }
  // Lanes where s > t (ordered: false for NaN).
  static M Greater(D s, D t) { return _mm512_cmp_pd_mask(s, t, _CMP_GT_OQ); }
  static M Or(M a, M b) { return static_cast<M>(a | b); }
  static bool Any(M m) { return m != 0; }
  static unsigned Bits(M m) { return m; }
  static M MaskFromBits(unsigned bits) { return static_cast<M>(bits); }

  static I Zero() { return _mm512_setzero_si512(); }
  static I CountUp(I n, M live) { return _mm512_mask_add_epi64(n, live, n, _mm512_set1_epi64(1)); }
  static I SetI(std::int64_t v) { return _mm512_set1_epi64(v); }
  static I AddI(I a, I b) { return _mm512_add_epi64(a, b); }
  static I SelectI(M m, I a, I b) { return _mm512_mask_blend_epi64(m, b, a); }
  static M NotLessI(I a, I b) { return _mm512_cmpge_epi64_mask(a, b); }
  static I LoadI(const std::int64_t* p) { return _mm512_load_si512(p); }
  static void StoreI(std::int64_t* p, I v) { _mm512_store_si512(p, v); }
  // Narrowed in a register, then stored under the mask: the narrowing store
  // to memory is slower on some CPUs.
  static void StoreCounts32(int* p, unsigned bits, I n) {
    const M m = static_cast<M>(bits);
    _mm256_mask_storeu_epi32(p, m, _mm512_maskz_cvtepi64_epi32(m, n));
  }

  // Merge-masked forms: the zero-masked ones wait on their destination.
  static D Expand(D old, unsigned bits, const double* p) { return _mm512_mask_expandloadu_pd(old, static_cast<M>(bits), p); }
  static I ExpandI(I old, unsigned bits, const std::int64_t* p) {
    return _mm512_mask_expandloadu_epi64(old, static_cast<M>(bits), p);
  }
  // Compressed in a register, then stored whole: a compressing store to
  // memory is microcoded on some CPUs.
  static void CompressStore(double* p, unsigned bits, D v) {
    _mm512_storeu_pd(p, _mm512_mask_compress_pd(v, static_cast<M>(bits), v));
  }
  static void CompressStoreI(std::int64_t* p, unsigned bits, I v) {
    _mm512_storeu_si512(p, _mm512_mask_compress_epi64(v, static_cast<M>(bits), v));
  }
};

}  // namespace

#if defined(SPRINDAVAL_AVX512_EMULATED)
void EscapeCountsAvx512Emulated(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts);
#define ESCAPE_COUNTS_AVX512 EscapeCountsAvx512Emulated
#else
#define ESCAPE_COUNTS_AVX512 EscapeCountsAvx512
#endif

void ESCAPE_COUNTS_AVX512(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts) {
  // Six vectors in flight hide a step's chain; tiles of six vectors,
  // which leave phase 1 when at most a quarter of their pixels are live;
  // phase 2 looks at its lanes every fourth step (one branch in four
  // steps). Measured against 5 and 8 vectors, tiles of 4 to 10, thresholds
  // of 0 to 8 eighths and a look every 1, 2 or 4 steps on Zen 5
  // (bench/kernel_bench; docs/kernel-performance.md).
  EscapeCountsTwoPhase<Avx512Lanes, 6, 6, 2, 4>(block, nFirstCol, nCount, pCounts);
}

}  // namespace fractal
