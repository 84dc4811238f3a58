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
// of the tile's pixels are still live (half by default), or the limit is
// reached: neighbouring pixels tend to escape together, so lock step wastes
// little there. The
// exact state of each live lane (x, y, cx, cy, pixel, tests passed) is then
// compressed into a queue. Phase 2 keeps V vectors of queued pixels in
// flight, every lane its own pixel: a step tests every lane, and after every
// S steps a lane that escaped, or whose pixel has passed the limit's tests,
// writes its count and is refilled from the queue (an expand of the next
// entries into the lanes that finished). The cost of a refill is then spread over long-lived
// pixels. When the queue runs low, phase 1 runs more tiles; when the block
// has no tiles left, lanes beyond the queue take padding with c = NaN, which
// never escapes and writes nothing.
//
// Counting in phase 2 without a counter. All vectors step together, so a
// global test number t is kept; a lane whose pixel has passed n tests when
// it enters before test t0 holds base = n - t0, and its count at an escape
// found by test t is base + t. It has passed the limit's tests before test
// t0 + (limit - n); a lower bound of that over all lanes is checked every S
// steps. Everything a finished lane does is done without a branch on its
// lanes: its record (the pixel's index and its count) is compressed into a
// log that is written out in runs, and the next queue entries are expanded
// into the lanes that finished.
//
// Exactness. Each step is the definition's step, lane by lane, with the same
// rounded operations in the same order: xx = x*x, yy = y*y, the test's
// magnitude xx + yy > 4.0 (an ordered compare: NaN never escapes),
// x' = (xx - yy) + cx, y' = ((x*2.0)*y) + cy; cx is computed per column as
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
//   I SetI(std::int64_t); I AddI(I, I); I SelectI(M m, I a, I b): a where m
//   M NotLessI(I a, I b): lanes where a >= b
//   I LoadI(const std::int64_t*), void StoreI(std::int64_t*, I): aligned
//   void StoreCounts32(int* p, unsigned bits, I n): p[j] = n[j] (below 2^31)
//     for the lanes j set in bits, nothing else
//   D Expand(D old, unsigned bits, const double* p), and ExpandI on I: the
//     k-th lane set in bits gets p[k], the others keep old; reads at most
//     p[0 .. W-1]
//   void CompressStore(double* p, unsigned bits, D v), and CompressStoreI
//     on I: the lanes set in bits, in order, to p[0 ..]; may write up to
//     p[W - 1]
// V: vectors in flight in phase 2; R: vectors a tile in phase 1; Q: phase 1
// stops when at most Q/8 of the tile's pixels are live; S (1 to 4): phase 2
// steps between two looks at its lanes (a lane that escaped at the first of
// them idles for up to S - 1 steps, and one branch is taken in S steps).
template <class T, int V, int R, int Q = 4, int S = 1>
void EscapeCountsTwoPhase(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts) {
  using D = typename T::D;
  using M = typename T::M;
  using I = typename T::I;
  constexpr int W = T::kLanes;
  static_assert(W >= 1 && W <= 8, "lane bits fit one byte");
  static_assert(S >= 1 && S <= 4, "one to four steps between looks");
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
  // then W entries of padding that Expand may read: c = NaN, which never
  // escapes, and a count so low that the limit is never reached. A key is
  // the pixel's index in pCounts times 2^32, so that key + count is a
  // pixel's record (counts are below 2^31).
  constexpr int kLow = 8 * V * W;  // phase 1 runs again below this
  constexpr int kQueue = kLow + R * W + 2 * W;
  constexpr std::int64_t kNeverDue = INT64_MIN / 4;
  alignas(64) double qx[kQueue], qy[kQueue], qcx[kQueue], qcy[kQueue];
  alignas(64) std::int64_t qkey[kQueue], qn[kQueue];
  int head = 0, tail = 0;
  std::int64_t queuedMost = 0;  // the most tests any queued pixel has passed
  auto pad = [&] {
    for (int k = 0; k < W; ++k) {
      qx[tail + k] = qy[tail + k] = qcx[tail + k] = qcy[tail + k] = nan;
      qkey[tail + k] = 0;
      qn[tail + k] = kNeverDue;
    }
  };
  // Lane j's key offset: j * 2^32.
  alignas(64) std::int64_t laneKeys[W];
  for (int j = 0; j < W; ++j) laneKeys[j] = static_cast<std::int64_t>(j) << 32;

  // Tiles: slot s is vector (column group s / lines, line s % lines) when
  // lines >= R; with fewer lines than R, slot s is (group s % groups, line
  // s / groups), consecutive groups of one line.
  const std::int64_t slots = static_cast<std::int64_t>(groups) * lines;
  const bool vertical = lines >= R;
  std::int64_t nextSlot = 0;
  int nextGroup = 0, nextLine = 0;  // slot nextSlot's vector

  // Phase 1 on the next tile: writes the counts of all its pixels (phase 2
  // writes those of the queued ones again) and queues the live ones.
  auto runTile = [&] {
    D x[R], y[R], cx[R], cy[R];
    M live[R];
    I n[R];
    std::int64_t pix[R];  // index in pCounts of the vector's first lane
    unsigned valid[R];
    int tileVectors = 0;
    int validLanes = 0;
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      if (nextSlot >= slots) {
        valid[r] = 0;
        x[r] = y[r] = cx[r] = cy[r] = T::Set1(nan);
        live[r] = T::MaskFromBits(0);
        n[r] = T::Zero();
        pix[r] = 0;
        continue;
      }
      const int g = nextGroup, l = nextLine;
      ++nextSlot;
      if (vertical) {
        if (++nextLine == lines) nextLine = 0, ++nextGroup;
      } else if (++nextGroup == groups) {
        nextGroup = 0, ++nextLine;
      }
      const int col = g * W;
      valid[r] = nCount - col >= W ? kAll : (1u << (nCount - col)) - 1u;
      validLanes += __builtin_popcount(valid[r]);
      cx[r] = T::Load(cxRow + col);
      cy[r] = T::Set1(block.pCy[l]);
      x[r] = cx[r];
      y[r] = cy[r];
      live[r] = T::MaskFromBits(valid[r]);
      n[r] = T::Zero();
      pix[r] = static_cast<std::int64_t>(l) * nCount + col;
      ++tileVectors;
    }
    if (tileVectors == 0) return;

    // x*2.0 as a multiplication, as in phase 2 below.
    D two1 = T::Set1(2.0);
    T::Opaque(two1);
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
          y[r] = T::Add(T::Mul(T::Mul(x[r], two1), y[r]), cy[r]);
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

    const I laneKey = T::LoadI(laneKeys);
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      if (valid[r] == 0) continue;
      T::StoreCounts32(pCounts + pix[r], valid[r], n[r]);
      // At the limit, live lanes have passed every test: nothing to queue.
      const unsigned go = steps >= limit ? 0u : T::Bits(live[r]) & valid[r];
      if (go == 0) continue;
      T::CompressStore(qx + tail, go, x[r]);
      T::CompressStore(qy + tail, go, y[r]);
      T::CompressStore(qcx + tail, go, cx[r]);
      T::CompressStore(qcy + tail, go, cy[r]);
      T::CompressStoreI(qkey + tail, go, T::AddI(laneKey, T::SetI(pix[r] << 32)));
      T::CompressStoreI(qn + tail, go, T::SetI(steps));
      tail += __builtin_popcount(go);
    }
    if (steps > queuedMost) queuedMost = steps;
  };
  // Runs tiles until the queue holds kLow entries or the block has none.
  auto fill = [&]() __attribute__((noinline)) {
    if (head > 0) {
      for (int k = head; k < tail; ++k) {
        qx[k - head] = qx[k];
        qy[k - head] = qy[k];
        qcx[k - head] = qcx[k];
        qcy[k - head] = qcy[k];
        qkey[k - head] = qkey[k];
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
  D x[V], y[V];
  I base[V];                                // a lane's tests passed = base + test number
  alignas(64) double cxL[V][W], cyL[V][W];  // read as memory operands
  alignas(64) std::int64_t keyL[V][W];
  // Finished pixels' records (key + count), written to pCounts in runs.
  constexpr int kLog = 256;
  alignas(64) std::int64_t records[kLog + V * W];
  int recorded = 0;
  auto flush = [&] {
    for (int k = 0; k < recorded; ++k) {
      pCounts[records[k] >> 32] = static_cast<int>(static_cast<std::uint32_t>(records[k]));
    }
    recorded = 0;
  };
  int liveLanes = 0;
  std::int64_t t = 0;                 // the number of the next test
  std::int64_t dueMin = INT64_MAX;    // no lane reaches the limit before this test number

  // Refills the lanes of vector v set in bits with the next queue entries
  // (padding beyond the queue), which enter before test t. Branch-free: no
  // lane's fate is guessed.
  auto refill = [&](int v, unsigned bits) __attribute__((always_inline)) {
    const int wanted = __builtin_popcount(bits);
    const int got = tail - head < wanted ? tail - head : wanted;
    x[v] = T::Expand(x[v], bits, qx + head);
    y[v] = T::Expand(y[v], bits, qy + head);
    T::Store(cxL[v], T::Expand(T::Load(cxL[v]), bits, qcx + head));
    T::Store(cyL[v], T::Expand(T::Load(cyL[v]), bits, qcy + head));
    T::StoreI(keyL[v], T::ExpandI(T::LoadI(keyL[v]), bits, qkey + head));
    // base = tests passed - t for the new lanes.
    const M entered = T::MaskFromBits(bits);
    base[v] = T::SelectI(entered, T::AddI(T::ExpandI(base[v], bits, qn + head), T::SetI(-t)), base[v]);
    head += got;
    liveLanes += got;
  };
  for (int v = 0; v < V; ++v) {
    x[v] = y[v] = T::Set1(nan);
    base[v] = T::SetI(kNeverDue);
    T::Store(cxL[v], T::Set1(nan));
    T::Store(cyL[v], T::Set1(nan));
    T::StoreI(keyL[v], T::Zero());
    refill(v, kAll);
  }
  // A pixel entering before test t with n tests passed reaches the limit
  // before test t + limit - n, at the earliest t + limit - queuedMost.
  dueMin = limit - queuedMost;
  const I limitI = T::SetI(limit);
  const I dueI = T::SetI(static_cast<std::int64_t>(limit) - S);

  for (;;) {
    // esc[s]: the escapes found by the s-th test of the S steps (a lane that
    // escaped at an earlier one may or may not show again).
    M esc[S][V];
    M any = T::MaskFromBits(0);
#pragma GCC unroll 4
    for (int s = 0; s < S; ++s) {
#pragma GCC unroll 16
      for (int v = 0; v < V; ++v) {
        const D xx = T::Mul(x[v], x[v]);
        const D yy = T::Mul(y[v], y[v]);
        esc[s][v] = T::Greater(T::Add(xx, yy), four);
        any = T::Or(any, esc[s][v]);
        y[v] = T::Add(T::Mul(T::Mul(x[v], two), y[v]), T::Load(cyL[v]));
        x[v] = T::Add(T::Sub(xx, yy), T::Load(cxL[v]));
      }
    }
    t += S;
    if (!T::Any(any) && t < dueMin) continue;

    // The first of the S tests was test t - S; a lane had passed
    // passed = base + t - S tests before it, so the s-th test is its test
    // passed + s. The first of them that found an escape gives the count
    // passed + s, unless passed + s >= limit: the lane had passed the
    // limit's tests before it, count limit. A lane with
    // passed >= limit - S has passed the limit's tests after the S steps:
    // count limit. (passed < limit at every look: see dueMin.)
    if (tail - head < V * W && nextSlot < slots) fill();
    const I now = T::SetI(t - S);
    const bool dueCheck = t >= dueMin;
#pragma GCC unroll 16
    for (int v = 0; v < V; ++v) {
      const I passed = T::AddI(base[v], now);
      M done = esc[0][v];
#pragma GCC unroll 4
      for (int s = 1; s < S; ++s) done = T::Or(done, esc[s][v]);
      if (dueCheck) done = T::Or(done, T::NotLessI(passed, dueI));
      const unsigned bits = T::Bits(done);
      if (bits == 0) continue;
      I counts = limitI;
#pragma GCC unroll 4
      for (int s = S - 1; s > 0; --s) counts = T::SelectI(esc[s][v], T::AddI(passed, T::SetI(s)), counts);
      // passed + 1 <= limit always: only from S = 3 on can a count pass it.
      if constexpr (S > 2) counts = T::SelectI(T::NotLessI(counts, limitI), limitI, counts);
      counts = T::SelectI(esc[0][v], passed, counts);
      T::CompressStoreI(records + recorded, bits, T::AddI(T::LoadI(keyL[v]), counts));
      recorded += __builtin_popcount(bits);
      liveLanes -= __builtin_popcount(bits);
      refill(v, bits);
    }
    if (recorded > kLog) flush();
    if (liveLanes == 0) {
      flush();
      return;
    }
    // New lanes reach the limit at t + limit - queuedMost at the earliest;
    // after a look at every lane, the exact earliest.
    if (dueCheck) {
      std::int64_t most = INT64_MIN;
      for (int v = 0; v < V; ++v) {
        alignas(64) std::int64_t b[W];
        T::StoreI(b, base[v]);
        for (int j = 0; j < W; ++j) most = b[j] > most ? b[j] : most;
      }
      dueMin = limit - most;
    }
    const std::int64_t entering = t + limit - queuedMost;
    dueMin = entering < dueMin ? entering : dueMin;
  }
}

}  // namespace
}  // namespace fractal
