// The AVX2 kernels: four doubles a vector; the two-phase kernel
// (escape_two_phase.h) is the default, the batched one (escape_simd.h) is
// kept for comparison. Compiled with -mavx2 and without -mfma (the build
// checks the object code for fused multiply-add).
#include <immintrin.h>

#include "fractal/escape_simd.h"
#include "fractal/escape_two_phase.h"

namespace fractal {
namespace {

struct Avx2Lanes {
  using D = __m256d;
  using M = __m256d;  // all ones in the lanes set
  using I = __m256i;
  static constexpr int kLanes = 4;
  static constexpr unsigned kAllLanes = 15;

  static D Set1(double d) { return _mm256_set1_pd(d); }
  static D Load(const double* p) { return _mm256_load_pd(p); }
  static void Store(double* p, D v) { _mm256_store_pd(p, v); }
  static void StoreU(double* p, D v) { _mm256_storeu_pd(p, v); }
  // Keeps the compiler from knowing v's value.
  static void Opaque(D& v) { __asm__("" : "+x"(v)); }

  static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D Add(D a, D b) { return _mm256_add_pd(a, b); }
  static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D Div(D a, D b) { return _mm256_div_pd(a, b); }
  // a > b ? a : b, per lane: b when either is NaN.
  static D Max(D a, D b) { return _mm256_max_pd(a, b); }
  // All ones where s > t (ordered: false for NaN).
  static D Greater(D s, D t) { return _mm256_cmp_pd(s, t, _CMP_GT_OQ); }
  static D And(D a, D b) { return _mm256_and_pd(a, b); }
  // All ones where !(s > t), NaN included.
  static D NotGreater(D s, D t) { return _mm256_cmp_pd(s, t, _CMP_NGT_UQ); }
  static D AllOnes() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
  static unsigned MoveMask(D m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
  static D Select(D mask, D a, D b) { return _mm256_blendv_pd(b, a, mask); }

  // Lane masks and counters of the two-phase kernel.
  static M KeepNotGreater(M live, D s, D t) { return _mm256_and_pd(live, _mm256_cmp_pd(s, t, _CMP_NGT_UQ)); }
  static M Or(M a, M b) { return _mm256_or_pd(a, b); }
  static bool Any(M m) { return _mm256_movemask_pd(m) != 0; }
  static unsigned Bits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
  static I Zero() { return _mm256_setzero_si256(); }
  // n - (-1) in the live lanes, n - 0 elsewhere.
  static I CountUp(I n, M live) { return _mm256_sub_epi64(n, _mm256_castpd_si256(live)); }
  static I SetI(std::int64_t v) { return _mm256_set1_epi64x(v); }
  static I AddI(I a, I b) { return _mm256_add_epi64(a, b); }
  static I SelectI(M m, I a, I b) { return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(b), _mm256_castsi256_pd(a), m)); }
  // !(b > a), signed.
  static M NotLessI(I a, I b) { return _mm256_xor_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(b, a)), AllOnes()); }
  static I LoadI(const std::int64_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
  static void StoreI(std::int64_t* p, I v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
  // The low halves of the four counts, stored under a mask of 32-bit lanes.
  static void StoreCounts32(int* p, unsigned bits, I n) {
    const __m128i low = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(n, _mm256_setr_epi32(0, 2, 4, 6, 0, 0, 0, 0)));
    const __m128i lane = _mm_setr_epi32(1, 2, 4, 8);
    const __m128i mask = _mm_cmpeq_epi32(_mm_and_si128(_mm_set1_epi32(static_cast<int>(bits)), lane), lane);
    _mm_maskstore_epi32(p, mask, low);
  }
  static D Expand(D old, unsigned bits, const double* p) { return Select(MaskFromBits(bits), RankedLoad(p, bits), old); }
  static I ExpandI(I old, unsigned bits, const std::int64_t* p) {
    return _mm256_castpd_si256(Expand(_mm256_castsi256_pd(old), bits, reinterpret_cast<const double*>(p)));
  }
  static void CompressStore(double* p, unsigned bits, D v) { _mm256_storeu_pd(p, Compress(v, bits)); }
  static void CompressStoreI(std::int64_t* p, unsigned bits, I v) {
    CompressStore(reinterpret_cast<double*>(p), bits, _mm256_castsi256_pd(v));
  }

  // Column numbers first .. first + 3 as doubles (exact).
  static D Columns(int first) { return _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3))); }

  // All ones in the lanes whose bit is set in bits (0..15).
  static D MaskFromBits(unsigned bits) {
    const __m256i lane = _mm256_setr_epi64x(1, 2, 4, 8);
    const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(bits), lane);
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(set, lane));
  }
  // The lanes set in mask, in order, moved to the front (the rest: any).
  static D Compress(D v, unsigned mask) {
    alignas(32) static constexpr int kPack[16][8] = {
        {0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}, {2, 3, 0, 1, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7},
        {4, 5, 0, 1, 2, 3, 6, 7}, {0, 1, 4, 5, 2, 3, 6, 7}, {2, 3, 4, 5, 0, 1, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7},
        {6, 7, 0, 1, 2, 3, 4, 5}, {0, 1, 6, 7, 2, 3, 4, 5}, {2, 3, 6, 7, 0, 1, 4, 5}, {0, 1, 2, 3, 6, 7, 4, 5},
        {4, 5, 6, 7, 0, 1, 2, 3}, {0, 1, 4, 5, 6, 7, 2, 3}, {2, 3, 4, 5, 6, 7, 0, 1}, {0, 1, 2, 3, 4, 5, 6, 7}};
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack[mask]));
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(v), order));
  }
  // Lane l gets p[rank of l among the set lanes of mask] (unset lanes get
  // p[0]); p has at least four readable entries.
  static D RankedLoad(const double* p, unsigned mask) {
    alignas(32) static constexpr int kPermute[16][8] = {
        {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 2, 3, 0, 1, 0, 1},
        {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 2, 3, 0, 1}, {0, 1, 0, 1, 2, 3, 0, 1}, {0, 1, 2, 3, 4, 5, 0, 1},
        {0, 1, 0, 1, 0, 1, 0, 1}, {0, 1, 0, 1, 0, 1, 2, 3}, {0, 1, 0, 1, 0, 1, 2, 3}, {0, 1, 2, 3, 0, 1, 4, 5},
        {0, 1, 0, 1, 0, 1, 2, 3}, {0, 1, 0, 1, 2, 3, 4, 5}, {0, 1, 0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6, 7}};
    const __m256i order = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPermute[mask]));
    return _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_castpd_ps(_mm256_loadu_pd(p)), order));
  }
};

}  // namespace

void EscapeCountsAvx2(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts) {
  // Five vectors in flight: the nine-cycle chain of a step needs at least
  // four to keep the arithmetic units busy. Tiles of four vectors, which
  // leave phase 1 when at most 3/8 of their pixels are live: on Zen 3 the
  // lock-step tiles are cheaper than a refill for longer than the half the
  // AVX-512 path uses. Measured against 4, 5 and 6 vectors, tiles of 3, 4,
  // 5 and 6, and thresholds of 1/8 to 5/8 (bench/kernel_bench;
  // docs/performance.md, the escape kernels). Phase 2 looks at its lanes
  // every second step, as on AVX-512 (measured on Zen 5 against every step).
  EscapeCountsTwoPhase<Avx2Lanes, 5, 4, 3, 2>(block, nFirstCol, nCount, pCounts);
}

void EscapeCountsAvx2Batched(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts) {
  // The batched kernel of the SSE2 path on four lanes, kept for comparison.
  EscapeCountsBatched<Avx2Lanes, 5, 8>(block, nFirstCol, nCount, pCounts);
}

}  // namespace fractal
