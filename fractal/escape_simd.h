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
// How it works. A first pass runs every pixel of the run through its
// first eight tests in plain vectors, with a live mask and a count per lane:
// in light views most pixels escape there and never cost more. The
// survivors are packed, state and all, into a list. Then V independent
// vectors of T::kLanes survivors each are in flight, so that the nine-cycle
// mul -> sub -> add chain of one pixel is hidden behind the others; every
// lane holds its own survivor. The lanes run in batches of B steps with no
// test inside the batch: each step stores the magnitude xx + yy of its test
// to a small buffer instead, which costs a store, not an arithmetic slot.
// After the batch the largest stored magnitude of each lane tells whether it
// escaped anywhere in the batch; only then are the stored magnitudes read
// again to find the first test that escaped. A lane that escaped, or that
// has run its pixel to the limit, writes its count and takes the next
// survivor; the k-th such lane of a vector takes survivor next + k (a
// per-mask rank table) and blends put its state in place. Lanes beyond the
// list take padding with c = NaN, which never escapes.
//
// Exactness. Each step is the definition's step, lane by lane, with the same
// rounded operations in the same order: xx = x*x, yy = y*y, the test's
// magnitude xx + yy, x' = (xx - yy) + cx, y' = (x*2.0)*y + cy (the first
// pass writes x*2.0 as x + x, the same double for every x); cx is computed
// per column as ((col * extent) / width) + origin. The first pass's count is
// that of the definition for every pixel that escapes within it or whose
// limit it reaches; a survivor has passed exactly its eight tests. The state after a test
// that escaped is never used, so running a lane past its escape to the end
// of the batch changes nothing; the count is the number of tests before the
// first one whose stored magnitude is greater than 4.0 (an ordered compare:
// NaN never escapes), capped at the limit, so tests run past the limit only
// ever raise a count that the cap brings back. The largest magnitude of a
// batch is a chain of max(m, acc) from acc = 0: max returns acc when m is
// NaN, so acc stays a number and is greater than 4.0 exactly when one of the
// batch's magnitudes is.
#pragma once

#include <cstdint>

#include "fractal/escape_kernels.h"

namespace fractal {
namespace {

// One line's fixed inputs.
struct BATCHED_LINE {
  double dOriginX;
  double dExtent;
  double dWidth;
  double dCy;
  int nMaxIter;
};

template <class T, int V, int B>
void EscapeCountsBatchedLine(const BATCHED_LINE& line, int nFirstCol, int nCount, int* pCounts) {
  using D = typename T::D;
  constexpr int W = T::kLanes;
  static_assert(W * B <= 64, "the escape bits of one vector's batch fill one 64-bit word");
  // Bit k * W of a vector's escape word: lane 0's test k.
  constexpr std::uint64_t kLane0Bits = [] {
    std::uint64_t bits = 0;
    for (int k = 0; k < B; ++k) bits |= std::uint64_t{1} << (k * W);
    return bits;
  }();

  const int limit = line.nMaxIter;
  if (nCount <= 0) return;
  if (nCount > kEscapeChunk) nCount = kEscapeChunk;  // the buffer below holds one chunk
  if (limit <= 0) {
    for (int i = 0; i < nCount; ++i) pCounts[i] = 0;
    return;
  }

  const D four = T::Set1(4.0);
  const D cy = T::Set1(line.dCy);

  // First pass: every pixel of the run takes its first kFirst tests (fewer
  // when the limit is lower) in plain vectors, a live mask and a count per
  // lane, so that the many pixels that escape early never enter the lanes
  // below. The survivors, whose kFirst tests all passed, are packed to the
  // front of the arrays with their state, and their entries of pCounts are
  // written again by the lanes.
  constexpr int kFirst = 8;
  constexpr int kFirstVectors = 4;
  const int first = limit < kFirst ? limit : kFirst;
  alignas(64) double survX[kEscapeChunk + 2 * W];
  alignas(64) double survY[kEscapeChunk + 2 * W];
  alignas(64) double survCx[kEscapeChunk + 2 * W];
  int survPixel[kEscapeChunk];
  int survivors = 0;
  {
    const D extent = T::Set1(line.dExtent), width = T::Set1(line.dWidth), origin = T::Set1(line.dOriginX);
    alignas(64) double cxTail[kFirstVectors * W];
    for (int i0 = 0; i0 < nCount; i0 += kFirstVectors * W) {
      D gx[kFirstVectors], gy[kFirstVectors], gcx[kFirstVectors], alive[kFirstVectors], passed[kFirstVectors];
      if (i0 + kFirstVectors * W <= nCount) {
#pragma GCC unroll 8
        for (int g = 0; g < kFirstVectors; ++g) {
          gcx[g] = T::Add(T::Div(T::Mul(T::Columns(nFirstCol + i0 + g * W), extent), width), origin);
        }
      } else {
        // The run's last columns, scalar; NaN beyond the run (never escapes,
        // never survives into the lanes: its slot is beyond the run).
        for (int j = 0; j < kFirstVectors * W; ++j) {
          cxTail[j] = i0 + j < nCount
                          ? ((static_cast<double>(nFirstCol + i0 + j) * line.dExtent) / line.dWidth) + line.dOriginX
                          : __builtin_nan("");
        }
#pragma GCC unroll 8
        for (int g = 0; g < kFirstVectors; ++g) gcx[g] = T::Load(cxTail + g * W);
      }
#pragma GCC unroll 8
      for (int g = 0; g < kFirstVectors; ++g) {
        gx[g] = gcx[g];
        gy[g] = cy;
        alive[g] = T::AllOnes();
        passed[g] = T::Set1(0.0);
      }
      const D one = T::Set1(1.0);
      for (int k = 0; k < first; ++k) {
#pragma GCC unroll 8
        for (int g = 0; g < kFirstVectors; ++g) {
          const D xx = T::Mul(gx[g], gx[g]);
          const D yy = T::Mul(gy[g], gy[g]);
          alive[g] = T::And(alive[g], T::NotGreater(T::Add(xx, yy), four));
          passed[g] = T::Add(passed[g], T::And(alive[g], one));
          gy[g] = T::Add(T::Mul(T::Add(gx[g], gx[g]), gy[g]), cy);
          gx[g] = T::Add(T::Sub(xx, yy), gcx[g]);
        }
      }
#pragma GCC unroll 8
      for (int g = 0; g < kFirstVectors; ++g) {
        const int i = i0 + g * W;
        alignas(64) double counts[W];
        T::Store(counts, passed[g]);
        unsigned live = T::MoveMask(alive[g]);
        for (int l = 0; l < W; ++l) {
          if (i + l < nCount) pCounts[i + l] = static_cast<int>(counts[l]);
        }
        // Beyond the run, and with the limit reached: nothing to go on with.
        if (i + W > nCount) live &= (1u << (nCount > i ? nCount - i : 0)) - 1u;
        if (first == limit) live = 0;
        T::StoreU(survX + survivors, T::Compress(gx[g], live));
        T::StoreU(survY + survivors, T::Compress(gy[g], live));
        T::StoreU(survCx + survivors, T::Compress(gcx[g], live));
        for (int l = 0; l < W; ++l) {
          if ((live >> l) & 1u) survPixel[survivors++] = i + l;
        }
      }
    }
    // Padding for the lanes beyond the survivors: c = NaN never escapes.
    for (int k = 0; k < 2 * W; ++k) {
      survX[survivors + k] = survY[survivors + k] = survCx[survivors + k] = __builtin_nan("");
    }
  }
  if (survivors == 0) return;

  // x*2.0 as a multiplication: the compiler would make it x + x (the same
  // value for every double), which loads the adders while the multipliers
  // idle. The empty asm hides the constant from it.
  D two = T::Set1(2.0);
  T::Opaque(two);
  // A lane that starts its pixel in batch s has run it to the limit by the
  // end of batch s + dueAfter.
  const std::int64_t dueAfter = (static_cast<std::int64_t>(limit) - kFirst - 1) / B;

  int next = 0;     // the next survivor slot to start
  int settled = 0;  // survivors whose count is written
  std::int64_t batch = 0;

  D x[V], y[V];
  alignas(64) double cxLanes[V][W];  // every lane's cx, read as a memory operand
  alignas(64) double mags[B][V][W];  // the batch's test magnitudes
  int slot[V][W];                    // the lane's survivor slot (>= survivors: padding)
  std::int64_t start[V][W];          // the batch in which the lane's pixel started
  std::int64_t due[V];               // the earliest start of the vector's lanes + dueAfter

  // Puts the next survivors into the lanes of vector v set in done, the
  // k-th such lane taking slot next + k, starting with batch `from`.
  auto refill = [&](int v, unsigned done, std::int64_t from) {
    const D mask = T::MaskFromBits(done);
    x[v] = T::Select(mask, T::RankedLoad(survX + next, done), x[v]);
    y[v] = T::Select(mask, T::RankedLoad(survY + next, done), y[v]);
    T::Store(cxLanes[v], T::Select(mask, T::RankedLoad(survCx + next, done), T::Load(cxLanes[v])));
    int rank = 0;
    std::int64_t earliest = from;
    for (int l = 0; l < W; ++l) {
      if ((done >> l) & 1u) {
        slot[v][l] = next + rank++;
        start[v][l] = from;
      }
      earliest = start[v][l] < earliest ? start[v][l] : earliest;
    }
    due[v] = earliest + dueAfter;
    next += rank;
    if (next > survivors) next = survivors;
  };
  for (int v = 0; v < V; ++v) {
    x[v] = y[v] = T::Set1(0.0);
    T::Store(cxLanes[v], T::Set1(0.0));
    refill(v, T::kAllLanes, 0);
  }

  for (;; ++batch) {
#pragma GCC unroll 16
    for (int k = 0; k < B; ++k) {
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) {
        const D xx = T::Mul(x[v], x[v]);
        const D yy = T::Mul(y[v], y[v]);
        T::Store(mags[k][v], T::Add(xx, yy));
        y[v] = T::Add(T::Mul(T::Mul(x[v], two), y[v]), cy);
        x[v] = T::Add(T::Sub(xx, yy), T::Load(cxLanes[v]));
      }
    }

    // The magnitudes are read back from memory: held in registers until
    // here, they would be spilled to a second place on the stack.
    __asm__ volatile("" ::: "memory");
    unsigned escaped[V];
    bool any = false;
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
      D acc = T::Set1(0.0);
#pragma GCC unroll 16
      for (int k = 0; k < B; ++k) acc = T::Max(T::Load(mags[k][v]), acc);
      escaped[v] = T::MoveMask(T::Greater(acc, four));
      any |= (escaped[v] != 0) | (batch >= due[v]);
    }
    if (!any) continue;

    for (int v = 0; v < V; ++v) {
      unsigned done = escaped[v];
      if (batch >= due[v]) {
#pragma GCC unroll 8
        for (int l = 0; l < W; ++l) done |= static_cast<unsigned>(batch >= start[v][l] + dueAfter) << l;
      }
      if (done == 0) continue;
      std::uint64_t bits = 0;  // bit k * W + l: lane l escaped at test k of the batch
      if (escaped[v] != 0) {
#pragma GCC unroll 16
        for (int k = 0; k < B; ++k) {
          bits |= static_cast<std::uint64_t>(T::MoveMask(T::Greater(T::Load(mags[k][v]), four))) << (k * W);
        }
      }
      for (int l = 0; l < W; ++l) {
        if (((done >> l) & 1u) == 0 || slot[v][l] >= survivors) continue;
        const std::int64_t before = kFirst + (batch - start[v][l]) * B;  // tests passed before this batch
        std::int64_t count = limit;
        if ((escaped[v] >> l) & 1u) {
          const std::int64_t k = __builtin_ctzll((bits >> l) & kLane0Bits) / W;
          if (before + k < count) count = before + k;
        }
        pCounts[survPixel[slot[v][l]]] = static_cast<int>(count);
        ++settled;
      }
      refill(v, done, batch + 1);
    }
    if (settled == survivors) return;
  }
}

// A block, line by line.
template <class T, int V, int B>
void EscapeCountsBatched(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts) {
  for (int l = 0; l < block.nLines; ++l) {
    const BATCHED_LINE line{block.dOriginX, block.dExtent, block.dWidth, block.pCy[l], block.nMaxIter};
    EscapeCountsBatchedLine<T, V, B>(line, nFirstCol, nCount, pCounts + static_cast<long>(l) * nCount);
  }
}

}  // namespace
}  // namespace fractal
