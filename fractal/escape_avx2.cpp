// The AVX2 kernel: four doubles a vector. Compiled with -mavx2 and without
// -mfma (the build checks the object code for fused multiply-add).
#include <immintrin.h>

#include "fractal/escape_simd.h"

namespace fractal {
namespace {

struct Avx2Lanes {
  using D = __m256d;
  using I = __m256i;  // 64-bit integer lanes
  static constexpr int kLanes = 4;
  static constexpr unsigned kAllLanes = 15;

  static D Set1(double d) { return _mm256_set1_pd(d); }
  static I Set1I(std::int64_t i) { return _mm256_set1_epi64x(i); }
  static D AllOnes() { return _mm256_castsi256_pd(_mm256_set1_epi64x(-1)); }
  static void Store(double* p, D v) { _mm256_store_pd(p, v); }
  static void StoreI(std::int64_t* p, I v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }

  static D Mul(D a, D b) { return _mm256_mul_pd(a, b); }
  static D Add(D a, D b) { return _mm256_add_pd(a, b); }
  static D Sub(D a, D b) { return _mm256_sub_pd(a, b); }
  static D Div(D a, D b) { return _mm256_div_pd(a, b); }
  static D And(D a, D b) { return _mm256_and_pd(a, b); }
  static D Or(D a, D b) { return _mm256_or_pd(a, b); }
  static D Not(D a) { return _mm256_xor_pd(a, AllOnes()); }
  // All ones where !(s > t), NaN included.
  static D NotGreater(D s, D t) { return _mm256_cmp_pd(s, t, _CMP_NGT_UQ); }
  // Adds one to every lane whose mask is all ones (-1 as an integer).
  static I CountLive(I n, D live) { return _mm256_sub_epi64(n, _mm256_castpd_si256(live)); }
  static D Reached(I n, I limitMinusOne) { return _mm256_castsi256_pd(_mm256_cmpgt_epi64(n, limitMinusOne)); }
  static D PixelBelow(I pixel, int count) { return Reached(_mm256_set1_epi64x(count), pixel); }
  static unsigned MoveMask(D m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
  static D Select(D mask, D a, D b) { return _mm256_blendv_pd(b, a, mask); }
  static I SelectI(D mask, I a, I b) {
    return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(b), _mm256_castsi256_pd(a), mask));
  }
  static I ZeroWhere(D mask, I n) { return _mm256_andnot_si256(_mm256_castpd_si256(mask), n); }
  static I AddI(I a, I b) { return _mm256_add_epi64(a, b); }

  // Column numbers first .. first + 3 as doubles (exact).
  static D Columns(int first) { return _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(first), _mm_setr_epi32(0, 1, 2, 3))); }

  // Rank of each lane among the set lanes of mask (unset lanes: 0).
  static I Rank(unsigned mask) {
    alignas(32) static constexpr std::int64_t kRank[16][4] = {
        {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 1, 0}, {0, 1, 2, 0},
        {0, 0, 0, 0}, {0, 0, 0, 1}, {0, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 0, 1}, {0, 0, 1, 2}, {0, 0, 1, 2}, {0, 1, 2, 3}};
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(kRank[mask]));
  }
  // Lane l gets p[rank of l]; p has at least four readable entries.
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

void EscapeCountsAvx2(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts) {
  EscapeCountsLanes<Avx2Lanes, 4>(line, nFirstCol, nCount, pCounts);
}

}  // namespace fractal
