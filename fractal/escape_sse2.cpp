// The SSE2 kernel: two doubles a vector, the x86-64 baseline.
#include <emmintrin.h>

#include "fractal/escape_simd.h"

namespace fractal {
namespace {

struct Sse2Lanes {
  using D = __m128d;
  static constexpr int kLanes = 2;
  static constexpr unsigned kAllLanes = 3;

  static D Set1(double d) { return _mm_set1_pd(d); }
  static D Load(const double* p) { return _mm_load_pd(p); }
  static void Store(double* p, D v) { _mm_store_pd(p, v); }
  static void StoreU(double* p, D v) { _mm_storeu_pd(p, v); }
  // Keeps the compiler from knowing v's value.
  static void Opaque(D& v) { __asm__("" : "+x"(v)); }

  static D Mul(D a, D b) { return _mm_mul_pd(a, b); }
  static D Add(D a, D b) { return _mm_add_pd(a, b); }
  static D Sub(D a, D b) { return _mm_sub_pd(a, b); }
  static D Div(D a, D b) { return _mm_div_pd(a, b); }
  // a > b ? a : b, per lane: b when either is NaN.
  static D Max(D a, D b) { return _mm_max_pd(a, b); }
  // All ones where s > t (ordered: false for NaN).
  static D Greater(D s, D t) { return _mm_cmpgt_pd(s, t); }
  static D And(D a, D b) { return _mm_and_pd(a, b); }
  // All ones where !(s > t), NaN included.
  static D NotGreater(D s, D t) { return _mm_cmpngt_pd(s, t); }
  static D AllOnes() { return _mm_castsi128_pd(_mm_set1_epi32(-1)); }
  static unsigned MoveMask(D m) { return static_cast<unsigned>(_mm_movemask_pd(m)); }
  static D Select(D mask, D a, D b) { return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b)); }

  static D Columns(int first) { return _mm_cvtepi32_pd(_mm_setr_epi32(first, first + 1, 0, 0)); }

  // All ones in the lanes whose bit is set in bits (0..3).
  static D MaskFromBits(unsigned bits) {
    return _mm_castsi128_pd(_mm_set_epi64x(-static_cast<std::int64_t>((bits >> 1) & 1u), -static_cast<std::int64_t>(bits & 1u)));
  }
  // The lanes set in mask, in order, moved to the front (the rest: any).
  static D Compress(D v, unsigned mask) { return mask == 2u ? _mm_unpackhi_pd(v, v) : v; }
  // Lane l gets p[rank of l among the set lanes of mask].
  static D RankedLoad(const double* p, unsigned mask) { return mask == 3u ? _mm_loadu_pd(p) : _mm_set1_pd(p[0]); }
};

}  // namespace

void EscapeCountsSse2(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts) {
  EscapeCountsBatched<Sse2Lanes, 6, 8>(block, nFirstCol, nCount, pCounts);
}

}  // namespace fractal
