// The SSE2 kernel: two doubles a vector, the x86-64 baseline.
#include <emmintrin.h>

#include "fractal/escape_simd.h"

namespace fractal {
namespace {

struct Sse2Lanes {
  using D = __m128d;
  using I = __m128i;  // 64-bit integer lanes
  static constexpr int kLanes = 2;
  static constexpr unsigned kAllLanes = 3;

  static D Set1(double d) { return _mm_set1_pd(d); }
  static I Set1I(std::int64_t i) { return _mm_set1_epi64x(i); }
  static D AllOnes() { return _mm_castsi128_pd(_mm_set1_epi32(-1)); }
  static void Store(double* p, D v) { _mm_store_pd(p, v); }
  static void StoreI(std::int64_t* p, I v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }

  static D Mul(D a, D b) { return _mm_mul_pd(a, b); }
  static D Add(D a, D b) { return _mm_add_pd(a, b); }
  static D Sub(D a, D b) { return _mm_sub_pd(a, b); }
  static D Div(D a, D b) { return _mm_div_pd(a, b); }
  static D And(D a, D b) { return _mm_and_pd(a, b); }
  static D Or(D a, D b) { return _mm_or_pd(a, b); }
  static D Not(D a) { return _mm_xor_pd(a, AllOnes()); }
  static D NotGreater(D s, D t) { return _mm_cmpngt_pd(s, t); }
  static I CountLive(I n, D live) { return _mm_sub_epi64(n, _mm_castpd_si128(live)); }
  // SSE2 has no 64-bit compare. Both operands are whole numbers of at most
  // 2^32 + 8 in magnitude, exact as doubles, so compare them as doubles.
  static D Reached(I n, I limitMinusOne) { return _mm_cmpgt_pd(ToDouble(n), ToDouble(limitMinusOne)); }
  static D PixelBelow(I pixel, int count) { return _mm_cmplt_pd(ToDouble(pixel), _mm_set1_pd(count)); }
  static unsigned MoveMask(D m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
  static D Select(D mask, D a, D b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }
  static I SelectI(D mask, I a, I b) {
    const I m = _mm_castpd_si128(mask);
    return _mm_or_si128(_mm_and_si128(m, a), _mm_andnot_si128(m, b));
  }
  static I ZeroWhere(D mask, I n) { return _mm_andnot_si128(_mm_castpd_si128(mask), n); }
  static I AddI(I a, I b) { return _mm_add_epi64(a, b); }

  static D Columns(int first) { return _mm_cvtepi32_pd(_mm_setr_epi32(first, first + 1, 0, 0)); }

  static I Rank(unsigned mask) { return _mm_set_epi64x((mask & 1u) != 0 ? 1 : 0, 0); }
  static D RankedLoad(const double* p, unsigned mask) { return mask == 3u ? _mm_loadu_pd(p) : _mm_set1_pd(p[0]); }

 private:
  static D ToDouble(I v) {
    alignas(16) std::int64_t i[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(i), v);
    return _mm_set_pd(static_cast<double>(i[1]), static_cast<double>(i[0]));
  }
};

}  // namespace

void EscapeCountsSse2(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts) {
  EscapeCountsLanes<Sse2Lanes, 6>(line, nFirstCol, nCount, pCounts);
}

}  // namespace fractal
