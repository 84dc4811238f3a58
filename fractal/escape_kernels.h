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

#include <string>
#include <string_view>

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
// pCounts[0 .. nCount - 1] and nothing else. nCount is at most kEscapeChunk.
// No allocation.
using PFN_ESCAPE_COUNTS = void (*)(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts);

// Columns per kernel call: CalcLine keeps the counts of one chunk in a stack
// buffer of this many ints, so a default-width line is a single chunk.
inline constexpr int kEscapeChunk = 2048;

// The definition itself, unrolled by eight with one limit check per group.
void EscapeCountsScalar(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts);

#if defined(__x86_64__)
// Vector kernels (escape_simd.h); the AVX2 one may run only where the CPU
// supports AVX2.
void EscapeCountsSse2(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts);
void EscapeCountsAvx2(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts);
#endif

struct ESCAPE_KERNEL {
  const char* pszName;  // "avx2", "sse2", "scalar": the values of SPRINDAVAL_KERNEL
  PFN_ESCAPE_COUNTS pfnCounts;
  bool bSupported;  // this CPU can run it
};

// The kernels compiled into this build, in priority order: the first
// supported one is the default, the last is always "scalar".
int EscapeKernelCount();
const ESCAPE_KERNEL& EscapeKernelAt(int nIndex);  // CInvalidArgException outside the list
const ESCAPE_KERNEL* FindEscapeKernel(std::string_view name);  // null when not compiled in

// The choice made at start-up, as a pure function: with pszOverride null or
// empty, the first supported kernel of the list. An override naming a
// compiled, supported kernel selects it; any other override (unknown name,
// kernel not compiled in, CPU without support) is refused: the default is
// chosen and *pWarning says why.
const ESCAPE_KERNEL& ChooseEscapeKernel(const char* pszOverride, std::string* pWarning);

// The kernel CSprindaval::CalcLine uses: chosen once when the program or
// module starts, from the environment variable SPRINDAVAL_KERNEL; a refused
// override is reported once on stderr.
const ESCAPE_KERNEL& ActiveEscapeKernel();

}  // namespace fractal
