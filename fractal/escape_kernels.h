// Escape counting for runs of pixels of one image line, separate from the
// count-to-colour mapping so that faster kernels can replace the scalar one
// while the colour lookup and its validation stay in one place.
//
// Every kernel must give, for every pixel and every double input, exactly
// the count of the plain definition:
//   cx = ((col * dExtent) / nWidth) + dOriginX, computed afresh per column;
//   x = cx, y = cy, n = 0;
//   while n < nMaxIter:
//     xx = x*x; yy = y*y;
//     if xx + yy > 4.0: stop           (strict; NaN never escapes)
//     x, y = (xx - yy) + cx, ((x*2.0)*y) + cy   (old x on the right)
//     n = n + 1
//   count = n   (0 for any nMaxIter <= 0)
// with each operation rounded to double on its own (no FMA, no reordering).
#pragma once

namespace fractal {

// One line's fixed inputs. cy is computed once per line by the caller.
struct ESCAPE_LINE {
  double dOriginX;
  double dExtent;
  double dWidth;  // nWidth converted to double: the column divisor
  double dCy;
  int nMaxIter;
};

// Writes the counts of columns nFirstCol .. nFirstCol + nCount - 1 to
// pCounts[0 .. nCount - 1]. nCount is at most kEscapeChunk. No allocation.
using PFN_ESCAPE_COUNTS = void (*)(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts);

// Columns per kernel call: CalcLine keeps the counts of one chunk in a stack
// buffer of this many ints, so a default-width line is a single chunk.
inline constexpr int kEscapeChunk = 2048;

// The definition itself, unrolled by eight with one limit check per group.
void EscapeCountsScalar(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts);

// The kernel CalcLine uses, chosen once at start-up.
PFN_ESCAPE_COUNTS ActiveEscapeKernel();

}  // namespace fractal
