// The two-phase escape kernel, written once over a lane-traits class and
// instantiated in one translation unit per instruction set (escape_avx2.cpp,
// escape_avx512.cpp) and, with portable traits, by the tests.
//
// Include only from a kernel translation unit, and only with a traits class
// declared in that unit's anonymous namespace: the instantiation then has
// internal linkage, so the linker can never hand code compiled for a wider
// instruction set to a caller on a CPU without it. For the same reason this
// header calls no inline function of external linkage (no std:: helpers).
//
// How it works. The block's pixels are cut into tiles of R vectors of
// T::kLanes columns each: one vector per line over the same columns when the
// block has R lines or more, consecutive column groups otherwise (a vector
// never spans two lines). Phase 1 runs a tile's vectors in lock step, a
// test every step, with a live mask and a count per lane, until at most Q/8
// of the tile's pixels are still live (half by default; 3/8 on AVX2), or
// the limit is reached: neighbouring
// pixels tend to escape together, so lock step wastes little there. The
// exact state of each live lane (x, y, cx, cy, pixel, tests passed) is then
// compressed into a queue. Phase 2 keeps V vectors of queued pixels in
// flight, every lane its own pixel: a step tests every lane, and a lane that
// escaped, or whose pixel has passed the limit's tests, writes its count and
// is refilled from the queue at once (an expand of the next entries into the
// lanes that finished). The cost of a refill is then spread over long-lived
// pixels. When the queue runs low, phase 1 runs more tiles; when the block
// has no tiles left, lanes beyond the queue take padding with c = NaN, which
// never escapes and writes nothing.
//
// Counting in phase 2 without a counter. All vectors step together, so a
// global test number t is kept; a lane whose pixel has passed n tests when
// it enters before test t0 holds base = n - t0, and its count at an escape
// found by test t is base + t. It has passed the limit's tests before test
// t0 + (limit - n): that test number is its due, and the smallest due of all
// lanes is checked once a step.
//
// Exactness. Each step is the definition's step, lane by lane, with the same
// rounded operations in the same order: xx = x*x, yy = y*y, the test's
// magnitude xx + yy > 4.0 (an ordered compare: NaN never escapes),
// x' = (xx - yy) + cx, y' = ((x*2.0)*y) + cy, where x*2.0 is written x + x in
// phase 1 (the same double for every x); cx is computed per column as
// ((col * extent) / width) + origin. A lane that escaped keeps computing in
// lock step, but its live mask is clear, so neither its count nor its state
// is used again; a queued state is the exact state after n updates.
#pragma once

#include <cstdint>

#include "fractal/escape_kernels.h"

namespace fractal {
namespace {

// The traits class T provides, for W = T::kLanes lanes (W <= 8):
//   D, M, I        double vector, lane mask, vector of 64-bit lane counters
//   Set1, Load (aligned), Store (aligned), Mul, Add, Sub, Opaque
//   M KeepNotGreater(M live, D s, D t): live lanes where !(s > t) (NaN: kept)
//   M Greater(D s, D t): lanes where s > t (ordered)
//   M Or(M, M); bool Any(M); unsigned Bits(M); M MaskFromBits(unsigned)
//   I Zero(); I CountUp(I n, M live): n + 1 in the live lanes
//   void StoreCounts(std::int64_t* p, I n): aligned, W entries
//   D Expand(D old, unsigned bits, const double* p): the k-th lane set in
//     bits gets p[k], the others keep old; reads at most p[0 .. W-1]
//   void CompressStore(double* p, unsigned bits, D v): the lanes set in bits,
//     in order, to p[0 ..]; may write up to p[W - 1]
// V: vectors in flight in phase 2; R: vectors a tile in phase 1; Q: phase 1
// stops when at most Q/8 of the tile's pixels are live.
template <class T, int V, int R, int Q = 4>
void EscapeCountsTwoPhase(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts) {
  using D = typename T::D;
  using M = typename T::M;
  using I = typename T::I;
  constexpr int W = T::kLanes;
  static_assert(W >= 1 && W <= 8, "lane bits fit one byte");
  constexpr unsigned kAll = (1u << W) - 1u;

  const int lines = block.nLines;
  const int limit = block.nMaxIter;
  if (nCount <= 0 || lines <= 0) return;
  if (nCount > kEscapeChunk) nCount = kEscapeChunk;
  if (limit <= 0) {
    for (int l = 0; l < lines; ++l) {
      for (int i = 0; i < nCount; ++i) pCounts[static_cast<std::int64_t>(l) * nCount + i] = 0;
    }
    return;
  }

  const double nan = __builtin_nan("");
  // Every column's cx once for the whole block; NaN beyond the run.
  constexpr int kRowSlots = kEscapeChunk + W;
  alignas(64) double cxRow[kRowSlots];
  const int groups = (nCount + W - 1) / W;
  for (int i = 0; i < groups * W; ++i) {
    cxRow[i] = i < nCount ? ((static_cast<double>(nFirstCol + i) * block.dExtent) / block.dWidth) + block.dOriginX : nan;
  }
  const D four = T::Set1(4.0);

  // The queue of pixels that phase 1 left live: entries head .. tail - 1,
  // then W entries of NaN padding that Expand may read.
  constexpr int kLow = 8 * V * W;  // phase 1 runs again below this
  constexpr int kQueue = kLow + R * W + 2 * W;
  alignas(64) double qx[kQueue], qy[kQueue], qcx[kQueue], qcy[kQueue];
  int qpix[kQueue];
  int qn[kQueue];
  int head = 0, tail = 0;
  auto pad = [&] {
    for (int k = 0; k < W; ++k) qx[tail + k] = qy[tail + k] = qcx[tail + k] = qcy[tail + k] = nan;
  };

  // Tiles: slot s is vector (column group s / lines, line s % lines) when
  // lines >= R; with fewer lines than R, slot s is (group s % groups, line
  // s / groups), consecutive groups of one line.
  const std::int64_t slots = static_cast<std::int64_t>(groups) * lines;
  const bool vertical = lines >= R;
  std::int64_t nextSlot = 0;

  // Phase 1 on the next tile: writes the counts of its pixels that finish,
  // queues the others.
  auto runTile = [&] {
    D x[R], y[R], cx[R], cy[R];
    M live[R];
    I n[R];
    int pix[R];  // index in pCounts of the vector's first lane
    unsigned valid[R];
    int tileVectors = 0;
    int validLanes = 0;
    for (int r = 0; r < R; ++r) {
      if (nextSlot >= slots) {
        valid[r] = 0;
        x[r] = y[r] = cx[r] = cy[r] = T::Set1(nan);
        live[r] = T::MaskFromBits(0);
        n[r] = T::Zero();
        pix[r] = 0;
        continue;
      }
      const std::int64_t s = nextSlot++;
      const int g = static_cast<int>(vertical ? s / lines : s % groups);
      const int l = static_cast<int>(vertical ? s % lines : s / groups);
      const int col = g * W;
      valid[r] = nCount - col >= W ? kAll : (1u << (nCount - col)) - 1u;
      validLanes += __builtin_popcount(valid[r]);
      cx[r] = T::Load(cxRow + col);
      cy[r] = T::Set1(block.pCy[l]);
      x[r] = cx[r];
      y[r] = cy[r];
      live[r] = T::MaskFromBits(valid[r]);
      n[r] = T::Zero();
      pix[r] = l * nCount + col;
      ++tileVectors;
    }
    if (tileVectors == 0) return;

    int steps = 0;
    for (;;) {
      // Four steps between two looks at the live lanes, fewer before the limit.
      const int run = limit - steps < 4 ? limit - steps : 4;
      for (int k = 0; k < run; ++k) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const D xx = T::Mul(x[r], x[r]);
          const D yy = T::Mul(y[r], y[r]);
          live[r] = T::KeepNotGreater(live[r], T::Add(xx, yy), four);
          n[r] = T::CountUp(n[r], live[r]);
          y[r] = T::Add(T::Mul(T::Add(x[r], x[r]), y[r]), cy[r]);
          x[r] = T::Add(T::Sub(xx, yy), cx[r]);
        }
      }
      steps += run;
      if (steps >= limit) break;
      int liveLanes = 0;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) liveLanes += __builtin_popcount(T::Bits(live[r]));
      if (8 * liveLanes <= Q * validLanes) break;
    }

    for (int r = 0; r < R; ++r) {
      if (valid[r] == 0) continue;
      alignas(64) std::int64_t counts[W];
      T::StoreCounts(counts, n[r]);
      unsigned go = T::Bits(live[r]) & valid[r];
      if (steps >= limit) go = 0;  // live lanes have passed every test
      for (int j = 0; j < W; ++j) {
        if (((valid[r] & ~go) >> j) & 1u) pCounts[pix[r] + j] = static_cast<int>(counts[j]);
      }
      if (go == 0) continue;
      T::CompressStore(qx + tail, go, x[r]);
      T::CompressStore(qy + tail, go, y[r]);
      T::CompressStore(qcx + tail, go, cx[r]);
      T::CompressStore(qcy + tail, go, cy[r]);
      for (int j = 0; j < W; ++j) {
        if ((go >> j) & 1u) {
          qpix[tail] = pix[r] + j;
          qn[tail] = steps;
          ++tail;
        }
      }
    }
  };
  // Runs tiles until the queue holds kLow entries or the block has none.
  auto fill = [&]() __attribute__((noinline)) {
    if (head > 0) {
      for (int k = head; k < tail; ++k) {
        qx[k - head] = qx[k];
        qy[k - head] = qy[k];
        qcx[k - head] = qcx[k];
        qcy[k - head] = qcy[k];
        qpix[k - head] = qpix[k];
        qn[k - head] = qn[k];
      }
      tail -= head;
      head = 0;
    }
    while (tail < kLow && nextSlot < slots) runTile();
    pad();
  };

  fill();
  if (tail == 0) return;

  // Phase 2. x*2.0 as a multiplication: the compiler would make it x + x,
  // which loads the adders while the multipliers idle; the empty asm hides
  // the constant from it.
  D two = T::Set1(2.0);
  T::Opaque(two);
  constexpr std::int64_t kNever = INT64_MAX;
  D x[V], y[V];
  alignas(64) double cxL[V][W], cyL[V][W];  // read as memory operands
  int lanePix[V][W];                        // -1: padding
  std::int64_t base[V][W];                  // count = base + test number
  std::int64_t due[V][W];                   // test number before which the limit is passed
  std::int64_t dueV[V];                     // the smallest due of vector v
  std::int64_t dueMin = kNever;             // the smallest of all
  int liveLanes = 0;
  std::int64_t t = 0;  // the number of the next test

  // Refills the lanes of vector v set in bits with the next queue entries,
  // which enter before test t.
  auto refill = [&](int v, unsigned bits) __attribute__((always_inline)) {
    const int wanted = __builtin_popcount(bits);
    if (tail - head < wanted && nextSlot < slots) fill();
    x[v] = T::Expand(x[v], bits, qx + head);
    y[v] = T::Expand(y[v], bits, qy + head);
    T::Store(cxL[v], T::Expand(T::Load(cxL[v]), bits, qcx + head));
    T::Store(cyL[v], T::Expand(T::Load(cyL[v]), bits, qcy + head));
    for (int j = 0; j < W; ++j) {
      if (((bits >> j) & 1u) == 0) continue;
      if (head < tail) {
        lanePix[v][j] = qpix[head];
        base[v][j] = static_cast<std::int64_t>(qn[head]) - t;
        due[v][j] = t + (limit - qn[head]);
        ++head;
        ++liveLanes;
      } else {
        lanePix[v][j] = -1;
        due[v][j] = kNever;
      }
    }
    std::int64_t earliest = kNever;
#pragma GCC unroll 8
    for (int j = 0; j < W; ++j) earliest = due[v][j] < earliest ? due[v][j] : earliest;
    dueV[v] = earliest;
  };
  for (int v = 0; v < V; ++v) {
    x[v] = y[v] = T::Set1(nan);
    T::Store(cxL[v], T::Set1(nan));
    T::Store(cyL[v], T::Set1(nan));
    refill(v, kAll);
  }
  for (int v = 0; v < V; ++v) dueMin = dueV[v] < dueMin ? dueV[v] : dueMin;

  for (;;) {
    M esc[V];
    M any = T::MaskFromBits(0);
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
      const D xx = T::Mul(x[v], x[v]);
      const D yy = T::Mul(y[v], y[v]);
      esc[v] = T::Greater(T::Add(xx, yy), four);
      any = T::Or(any, esc[v]);
      y[v] = T::Add(T::Mul(T::Mul(x[v], two), y[v]), T::Load(cyL[v]));
      x[v] = T::Add(T::Sub(xx, yy), T::Load(cxL[v]));
    }
    ++t;
    if (!T::Any(any) && t < dueMin) continue;

    // Test t - 1 found the escapes in esc; lanes due at t have passed the
    // limit's tests.
    for (int v = 0; v < V; ++v) {
      const unsigned escaped = T::Bits(esc[v]);
      if (escaped == 0 && dueV[v] > t) continue;
      unsigned done = 0;
      for (int j = 0; j < W; ++j) {
        if (lanePix[v][j] < 0) continue;
        if ((escaped >> j) & 1u) {
          pCounts[lanePix[v][j]] = static_cast<int>(base[v][j] + t - 1);
        } else if (due[v][j] <= t) {
          pCounts[lanePix[v][j]] = limit;
        } else {
          continue;
        }
        done |= 1u << j;
        --liveLanes;
      }
      if (done != 0) refill(v, done);
    }
    if (liveLanes == 0) return;
    dueMin = kNever;
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) dueMin = dueV[v] < dueMin ? dueV[v] : dueMin;
  }
}

}  // namespace
}  // namespace fractal
