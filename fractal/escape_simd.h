// The vector escape kernel, written once over a lane-traits class and
// instantiated in one translation unit per instruction set (escape_sse2.cpp,
// escape_avx2.cpp).
//
// Include only from a kernel translation unit, and only with a traits class
// declared in that unit's anonymous namespace: the instantiation then has
// internal linkage, so the linker can never hand code compiled for a wider
// instruction set to a caller on a CPU without it. For the same reason this
// header calls no inline function of external linkage (no std:: helpers).
//
// How it works. V independent vectors of T::kLanes pixels each are in
// flight, so that the nine-cycle mul -> sub -> add chain of one pixel is
// hidden behind the others. Every lane holds its own pixel. The lanes run in
// batches of eight steps; after a batch, every lane that escaped or reached
// the limit writes its count and takes the next pixel of the run, without a
// branch per lane: the k-th finished lane of a vector takes pixel next + k
// (a per-mask rank table), and blends put the new pixel's state in place.
// Lanes beyond the run take padding pixels with c = NaN, which never escape;
// they and every unfinished lane write to the scratch entry pCounts[nCount].
//
// Exactness. Each step is the definition's step, lane by lane, with the same
// rounded operations in the same order: xx = x*x, yy = y*y, test
// xx + yy > 4.0, x' = (xx - yy) + cx, y' = (x*2.0)*y + cy; cx is computed
// per column as ((col * extent) / width) + origin. A lane's "live" mask
// falls at its first test with xx + yy > 4.0 and stays down until the batch
// ends (a NaN magnitude compares not-greater, so it never escapes); its
// count n grows by one per test passed while live. So n is the number of
// tests passed before the first escape, and min(n, nMaxIter) is the
// definition's count: tests past the limit can only raise n above nMaxIter,
// never change a count below it. The state of escaped and over-limit lanes
// keeps evolving until the batch ends but is never read.
#pragma once

#include <cstdint>

#include "fractal/escape_kernels.h"

namespace fractal {
namespace {

template <class T, int V>
void EscapeCountsLanes(const ESCAPE_LINE& line, int nFirstCol, int nCount, int* pCounts) {
  using D = typename T::D;
  using I = typename T::I;
  constexpr int W = T::kLanes;
  constexpr int kBatch = 8;

  const int limit = line.nMaxIter;
  if (nCount <= 0) return;
  if (nCount > kEscapeChunk) nCount = kEscapeChunk;  // the buffer below holds one chunk
  if (limit <= 0) {
    for (int i = 0; i < nCount; ++i) pCounts[i] = 0;
    return;
  }

  // cx of every pixel of the run, then NaN padding.
  alignas(64) double cxs[kEscapeChunk + 2 * W];
  {
    const D extent = T::Set1(line.dExtent), width = T::Set1(line.dWidth), origin = T::Set1(line.dOriginX);
    int i = 0;
    for (; i + W <= nCount; i += W) {
      T::Store(cxs + i, T::Add(T::Div(T::Mul(T::Columns(nFirstCol + i), extent), width), origin));
    }
    for (; i < nCount; ++i) cxs[i] = ((static_cast<double>(nFirstCol + i) * line.dExtent) / line.dWidth) + line.dOriginX;
    for (int k = 0; k < 2 * W; ++k) cxs[nCount + k] = __builtin_nan("");
  }

  const D four = T::Set1(4.0);
  const D two = T::Set1(2.0);
  const D cy = T::Set1(line.dCy);
  const I limitMinusOne = T::Set1I(static_cast<std::int64_t>(limit) - 1);
  const I limitI = T::Set1I(limit);
  const I scratch = T::Set1I(nCount);
  int next = 0;
  int settled = 0;  // real pixels whose count is written

  D x[V], y[V], cx[V];
  I n[V], pixel[V];
  // Puts the next pixels of the run into the lanes of vector v set in
  // done/doneMask, the k-th such lane taking pixel next + k.
  auto refill = [&](int v, D done, unsigned doneMask) {
    const D newCx = T::RankedLoad(cxs + next, doneMask);
    x[v] = T::Select(done, newCx, x[v]);
    cx[v] = T::Select(done, newCx, cx[v]);
    y[v] = T::Select(done, cy, y[v]);
    n[v] = T::ZeroWhere(done, n[v]);
    pixel[v] = T::SelectI(done, T::AddI(T::Set1I(next), T::Rank(doneMask)), pixel[v]);
    next += __builtin_popcount(doneMask);
    if (next > nCount) next = nCount;
  };
  for (int v = 0; v < V; ++v) {
    x[v] = y[v] = cx[v] = T::Set1(0.0);
    n[v] = pixel[v] = T::Set1I(0);
    refill(v, T::AllOnes(), T::kAllLanes);
  }

  for (;;) {
    D live[V];
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) live[v] = T::AllOnes();
#pragma GCC unroll 8
    for (int k = 0; k < kBatch; ++k) {
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) {
        const D xx = T::Mul(x[v], x[v]);
        const D yy = T::Mul(y[v], y[v]);
        live[v] = T::And(live[v], T::NotGreater(T::Add(xx, yy), four));
        n[v] = T::CountLive(n[v], live[v]);
        y[v] = T::Add(T::Mul(T::Mul(x[v], two), y[v]), cy);
        x[v] = T::Add(T::Sub(xx, yy), cx[v]);
      }
    }
    D done[V];
    unsigned doneMask[V];
    unsigned anyDone = 0;
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
      done[v] = T::Or(T::Not(live[v]), T::Reached(n[v], limitMinusOne));
      doneMask[v] = T::MoveMask(done[v]);
      anyDone |= doneMask[v];
    }
    if (anyDone == 0) continue;

    for (int v = 0; v < V; ++v) {
      // Finished lanes holding a real pixel write min(n, limit) to its
      // entry, every other lane to the scratch entry: no branch per lane.
      const D real = T::And(done[v], T::PixelBelow(pixel[v], nCount));
      alignas(64) std::int64_t counts[W];
      alignas(64) std::int64_t slots[W];
      T::StoreI(counts, T::SelectI(T::Reached(n[v], limitMinusOne), limitI, n[v]));
      T::StoreI(slots, T::SelectI(real, pixel[v], scratch));
#pragma GCC unroll 8
      for (int w = 0; w < W; ++w) pCounts[slots[w]] = static_cast<int>(counts[w]);
      settled += __builtin_popcount(T::MoveMask(real));
      refill(v, done[v], doneMask[v]);
    }
    if (settled == nCount) break;
  }
}

}  // namespace
}  // namespace fractal
