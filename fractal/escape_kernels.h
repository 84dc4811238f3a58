// Escape counting for blocks of image lines, separate from the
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

// A block's fixed inputs: lines 0 .. nLines - 1 of the block, each with its
// own cy, computed by the caller; the columns are the same for every line.
struct ESCAPE_BLOCK {
  double dOriginX;
  double dExtent;
  double dWidth;       // nWidth converted to double: the column divisor
  const double* pCy;   // nLines values
  int nLines;
  int nMaxIter;
};

// Writes the counts of columns nFirstCol .. nFirstCol + nCount - 1 of block
// line l to pCounts[l * nCount .. l * nCount + nCount - 1], for every line,
// and nothing else. nCount is at most kEscapeChunk, nLines at most kEscapeBlockLines
// and nLines * nCount at most kEscapeBlockPixels (the kernels themselves
// need no bound on nLines). No allocation, no lock; any number of threads may run
// a kernel at once.
using PFN_ESCAPE_COUNTS = void (*)(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts);

// Columns per kernel call: a default-width line is a single chunk.
inline constexpr int kEscapeChunk = 2048;
// Lines and pixels per kernel call: the caller keeps a block's counts on
// its stack.
inline constexpr int kEscapeBlockLines = 16;
inline constexpr int kEscapeBlockPixels = 8 * 1250;

// Lines one kernel call takes, for lines of `width` pixels: a line wider
// than a chunk alone (its words are written in column order before the next
// line's), else as many as kEscapeBlockPixels hold, at most
// kEscapeBlockLines: eight lines of the default width of 1250.
constexpr int LinesPerKernelCall(int width) {
  if (width <= 0 || width > kEscapeChunk) return 1;
  const int fit = kEscapeBlockPixels / width;
  return fit < kEscapeBlockLines ? fit : kEscapeBlockLines;
}

// The definition itself, unrolled by eight with one limit check per group.
void EscapeCountsScalar(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts);

#if defined(__x86_64__)
// Vector kernels (escape_simd.h, escape_two_phase.h); each may run only
// where the CPU and the OS support its instruction set.
void EscapeCountsSse2(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts);
void EscapeCountsAvx2(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts);
void EscapeCountsAvx2Batched(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts);
void EscapeCountsAvx512(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts);
#endif

struct ESCAPE_KERNEL {
  const char* pszName;  // "avx512", "avx2", ..., "scalar"
  PFN_ESCAPE_COUNTS pfnCounts;
  bool bSupported;  // this CPU and OS can run it
};

// The kernels compiled into this build, in priority order: the first
// supported one is the default, the last is always "scalar". The CPU is
// probed on the first call of any of these functions (thread-safe); nothing
// runs at load, and nothing reads the environment.
int EscapeKernelCount();
const ESCAPE_KERNEL& EscapeKernelAt(int nIndex);  // CInvalidArgException outside the list
const ESCAPE_KERNEL* FindEscapeKernel(std::string_view name);  // null when not compiled in
const ESCAPE_KERNEL& DefaultEscapeKernel();  // the first supported one

// The kernel CSprindaval::CalcLine uses: the default, unless a program that
// links this library (a test, a benchmark) forced another. Cheap enough to
// call per line.
const ESCAPE_KERNEL& ActiveEscapeKernel();

// Makes the named kernel the active one for every engine of this copy of
// the library; an empty name goes back to the default. A name that is not
// compiled in, or that this CPU cannot run, raises CInvalidArgException
// (naming it and the choices) and changes nothing. Meant to be called while
// no line is being computed.
void ForceEscapeKernel(std::string_view name);

// Whether the AVX-512 kernel may run, from CPUID leaf 1 ECX, leaf 7 (sub-leaf
// 0) EBX and XCR0: AVX-512 F, DQ, BW and VL, and the OS saving the SSE, AVX,
// opmask, ZMM_Hi256 and Hi16_ZMM state (XCR0 bits 1, 2, 5, 6, 7; readable
// only with OSXSAVE, leaf 1 ECX bit 27).
bool Avx512Usable(unsigned leaf1Ecx, unsigned leaf7Ebx, unsigned long long xcr0);

}  // namespace fractal
