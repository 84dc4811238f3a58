// The scalar kernel: the definition as written, one pixel at a time. It is
// the fallback on every CPU and the speed reference of the faster kernels.
#include "fractal/escape_kernels.h"

namespace fractal {
namespace {

// One test-and-update step. Returns true when z escapes at this test.
// y is updated before x because it needs the old x.
inline bool EscapesAt(double& x, double& y, double cx, double cy) {
  const double xx = x * x;
  const double yy = y * y;
  if (xx + yy > 4.0) return true;
  y = ((x * 2.0) * y) + cy;
  x = (xx - yy) + cx;
  return false;
}

inline int EscapeCount(double cx, double cy, int nMaxIter) {
  double x = cx;
  double y = cy;
  int n = 0;
  // Groups of eight steps with one limit check per group; n <= nMaxIter - 8
  // is n + 8 <= nMaxIter without overflow near INT_MAX.
  if (nMaxIter >= 8) {
    while (n <= nMaxIter - 8) {
#pragma GCC unroll 8
      for (int k = 0; k < 8; ++k) {
        if (EscapesAt(x, y, cx, cy)) return n + k;
      }
      n += 8;
    }
  }
  for (; n < nMaxIter; ++n) {
    if (EscapesAt(x, y, cx, cy)) return n;
  }
  return n;
}

}  // namespace

void EscapeCountsScalar(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts) {
  for (int l = 0; l < block.nLines; ++l) {
    int* const counts = pCounts + static_cast<long>(l) * nCount;
    for (int i = 0; i < nCount; ++i) {
      const double cx = ((static_cast<double>(nFirstCol + i) * block.dExtent) / block.dWidth) + block.dOriginX;
      counts[i] = EscapeCount(cx, block.pCy[l], block.nMaxIter);
    }
  }
}

}  // namespace fractal
