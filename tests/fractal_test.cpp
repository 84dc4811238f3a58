#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fractal/escape_kernels.h"
#include "fractal/escape_two_phase.h"
#include "fractal/fractal.h"
#include "platform/exceptions.h"
#include "tests/reference_escape.h"

namespace fractal {
// fractal/escape_avx512.cpp built against SIMDe (tests/CMakeLists.txt).
void EscapeCountsAvx512Emulated(const ESCAPE_BLOCK& block, int nFirstCol, int nCount, int* pCounts);
}  // namespace fractal

namespace {

const _VIEW_PARAMS kDefaultView{-2.0, -1.25, 2.5, 50, 750, 1250, 0};

std::unique_ptr<CSprindaval> Prepared(const _VIEW_PARAMS& view) {
  auto engine = std::make_unique<CSprindaval>();
  engine->m_Params = view;
  engine->InitPalette();
  engine->InitIterColors();
  return engine;
}

std::vector<DWORD> Line(const CSprindaval& engine, int line) {
  std::vector<DWORD> words(static_cast<size_t>(engine.m_Params.nWidth > 0 ? engine.m_Params.nWidth : 0));
  engine.CalcLine(line, words.data());
  return words;
}

std::vector<DWORD> Line(const CSprindaval& engine, fractal::PFN_ESCAPE_COUNTS kernel, int line) {
  std::vector<DWORD> words(static_cast<size_t>(engine.m_Params.nWidth > 0 ? engine.m_Params.nWidth : 0));
  fractal::CalcLineWithKernel(engine, kernel, line, words.data());
  return words;
}

// Portable eight-lane traits in plain C++ for the two-phase kernel: its
// eight-lane logic (masks, compress and expand, refills) runs here on any
// CPU. CompressStore writes junk beyond the lanes it keeps, as a vector
// store of a compressed register may.
struct Emulated8Lanes {
  static constexpr int kLanes = 8;
  struct D {
    double v[8];
  };
  using M = unsigned;
  struct I {
    std::int64_t v[8];
  };
  template <class F>
  static D Each(F f) {
    D r;
    for (int j = 0; j < 8; ++j) r.v[j] = f(j);
    return r;
  }
  static D Set1(double d) { return Each([d](int) { return d; }); }
  static D Load(const double* p) { return Each([p](int j) { return p[j]; }); }
  static void Store(double* p, D v) {
    for (int j = 0; j < 8; ++j) p[j] = v.v[j];
  }
  static void Opaque(D&) {}
  static D Mul(D a, D b) { return Each([&](int j) { return a.v[j] * b.v[j]; }); }
  static D Add(D a, D b) { return Each([&](int j) { return a.v[j] + b.v[j]; }); }
  static D Sub(D a, D b) { return Each([&](int j) { return a.v[j] - b.v[j]; }); }
  static M KeepNotGreater(M live, D s, D t) {
    M r = 0;
    for (int j = 0; j < 8; ++j) r |= static_cast<unsigned>(!(s.v[j] > t.v[j])) << j;
    return live & r;
  }
  static M Greater(D s, D t) {
    M r = 0;
    for (int j = 0; j < 8; ++j) r |= static_cast<unsigned>(s.v[j] > t.v[j]) << j;
    return r;
  }
  static M Or(M a, M b) { return a | b; }
  static bool Any(M m) { return m != 0; }
  static unsigned Bits(M m) { return m; }
  static M MaskFromBits(unsigned bits) { return bits & 0xFFu; }
  static I Zero() { return I{}; }
  static I CountUp(I n, M live) {
    for (int j = 0; j < 8; ++j) n.v[j] += (live >> j) & 1u;
    return n;
  }
  static I SetI(std::int64_t v) {
    I r;
    for (int j = 0; j < 8; ++j) r.v[j] = v;
    return r;
  }
  static I AddI(I a, I b) {
    for (int j = 0; j < 8; ++j) a.v[j] += b.v[j];
    return a;
  }
  static I SelectI(M m, I a, I b) {
    for (int j = 0; j < 8; ++j) b.v[j] = (m >> j) & 1u ? a.v[j] : b.v[j];
    return b;
  }
  static M NotLessI(I a, I b) {
    M r = 0;
    for (int j = 0; j < 8; ++j) r |= static_cast<unsigned>(a.v[j] >= b.v[j]) << j;
    return r;
  }
  static I LoadI(const std::int64_t* p) {
    I r;
    for (int j = 0; j < 8; ++j) r.v[j] = p[j];
    return r;
  }
  static void StoreI(std::int64_t* p, I v) {
    for (int j = 0; j < 8; ++j) p[j] = v.v[j];
  }
  static void StoreCounts32(int* p, unsigned bits, I n) {
    for (int j = 0; j < 8; ++j) {
      if ((bits >> j) & 1u) p[j] = static_cast<int>(n.v[j]);
    }
  }
  static I ExpandI(I old, unsigned bits, const std::int64_t* p) {
    int k = 0;
    for (int j = 0; j < 8; ++j) {
      if ((bits >> j) & 1u) old.v[j] = p[k++];
    }
    return old;
  }
  static void CompressStoreI(std::int64_t* p, unsigned bits, I v) {
    int k = 0;
    for (int j = 0; j < 8; ++j) {
      if ((bits >> j) & 1u) p[k++] = v.v[j];
    }
    while (k < 8) p[k++] = -12345;
  }
  static D Expand(D old, unsigned bits, const double* p) {
    int k = 0;
    for (int j = 0; j < 8; ++j) {
      if ((bits >> j) & 1u) old.v[j] = p[k++];
    }
    return old;
  }
  static void CompressStore(double* p, unsigned bits, D v) {
    int k = 0;
    for (int j = 0; j < 8; ++j) {
      if ((bits >> j) & 1u) p[k++] = v.v[j];
    }
    while (k < 8) p[k++] = -12345.0;
  }
};

// Tiles of seven vectors and six in flight, and a small form whose queue
// runs low all the time (two vectors in flight, tiles of two vectors).
void EscapeCountsEmulated8(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 6, 7>(b, first, count, counts);
}
void EscapeCountsEmulated8Small(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 2, 2>(b, first, count, counts);
}
// Phase 1 ends after its first steps with every live pixel queued (the
// queue at its fullest), or only once the tile's last pixel has finished.
void EscapeCountsEmulated8QueueAll(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 2, 2, 8>(b, first, count, counts);
}
void EscapeCountsEmulated8QueueNone(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 6, 7, 0>(b, first, count, counts);
}
// Phase 2 with two steps between looks at its lanes, as the AVX2 path
// runs it, in the small form too (limits reached and escapes found at
// either of the two steps, the queue low and padding in flight).
void EscapeCountsEmulated8TwoSteps(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 6, 7, 2, 2>(b, first, count, counts);
}
void EscapeCountsEmulated8SmallTwoSteps(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 2, 2, 4, 2>(b, first, count, counts);
}
// Phase 2 with four steps between looks (escapes found at any of them, the
// limit reached between two looks) on the AVX-512 path's tiles of six, in
// the small form too, and with tiles queued after their first look.
void EscapeCountsEmulated8FourSteps(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 6, 6, 2, 4>(b, first, count, counts);
}
void EscapeCountsEmulated8SmallFourSteps(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 2, 2, 4, 4>(b, first, count, counts);
}
void EscapeCountsEmulated8QueueAllFourSteps(const fractal::ESCAPE_BLOCK& b, int first, int count, int* counts) {
  fractal::EscapeCountsTwoPhase<Emulated8Lanes, 2, 3, 8, 4>(b, first, count, counts);
}

// Every kernel path: the kernels compiled into this build, supported by this
// CPU or not, the AVX-512 kernel on emulated intrinsics, and the two-phase
// kernel on portable traits.
std::vector<fractal::ESCAPE_KERNEL> AllPaths() {
  std::vector<fractal::ESCAPE_KERNEL> paths;
  for (int i = 0; i < fractal::EscapeKernelCount(); ++i) paths.push_back(fractal::EscapeKernelAt(i));
  paths.push_back({"avx512-emulated", fractal::EscapeCountsAvx512Emulated, true});
  paths.push_back({"emulated8", EscapeCountsEmulated8, true});
  paths.push_back({"emulated8-small", EscapeCountsEmulated8Small, true});
  paths.push_back({"emulated8-queue-all", EscapeCountsEmulated8QueueAll, true});
  paths.push_back({"emulated8-queue-none", EscapeCountsEmulated8QueueNone, true});
  paths.push_back({"emulated8-two-steps", EscapeCountsEmulated8TwoSteps, true});
  paths.push_back({"emulated8-small-two-steps", EscapeCountsEmulated8SmallTwoSteps, true});
  paths.push_back({"emulated8-four-steps", EscapeCountsEmulated8FourSteps, true});
  paths.push_back({"emulated8-small-four-steps", EscapeCountsEmulated8SmallFourSteps, true});
  paths.push_back({"emulated8-queue-all-four-steps", EscapeCountsEmulated8QueueAllFourSteps, true});
  return paths;
}

// Counts of block lines y0 .. y0 + lines - 1 in one kernel call per chunk
// of columns, each line's counts in its own vector.
std::vector<std::vector<int>> BlockCounts(fractal::PFN_ESCAPE_COUNTS kernel, const _VIEW_PARAMS& view, int y0, int lines) {
  std::vector<double> cy;
  for (int l = 0; l < lines; ++l) cy.push_back(reference::PixelY(view, y0 + l));
  const fractal::ESCAPE_BLOCK b{view.dOriginX, view.dExtent, static_cast<double>(view.nWidth), cy.data(), lines, view.nMaxIter};
  std::vector<std::vector<int>> result(static_cast<size_t>(lines), std::vector<int>(static_cast<size_t>(view.nWidth)));
  for (int first = 0; first < view.nWidth; first += fractal::kEscapeChunk) {
    const int n = std::min(fractal::kEscapeChunk, view.nWidth - first);
    // A guard after the counts that the kernel must not touch.
    std::vector<int> counts(static_cast<size_t>(n) * static_cast<size_t>(lines) + 1, -7);
    counts.back() = 0x5EE5EE;
    kernel(b, first, n, counts.data());
    EXPECT_EQ(counts.back(), 0x5EE5EE) << "kernel wrote past its counts";
    for (int l = 0; l < lines; ++l) {
      for (int i = 0; i < n; ++i) result[static_cast<size_t>(l)][static_cast<size_t>(first + i)] = counts[static_cast<size_t>(l * n + i)];
    }
  }
  return result;
}

std::vector<int> KernelCounts(fractal::PFN_ESCAPE_COUNTS kernel, const _VIEW_PARAMS& view, int line) {
  return BlockCounts(kernel, view, line, 1)[0];
}

// ---- palette and colour table ----

// Black, then the cube's first colours and the entries where its fastest and
// middle digits roll over, then its last two colours.
TEST(PaletteTest, CubeColoursWhereTheirDigitsRollOver) {
  CSprindaval engine;
  engine.InitPalette();
  EXPECT_EQ(engine.m_nPaletteSize, 4096);
  EXPECT_EQ(engine.m_nBandCount, 4095);
  ASSERT_EQ(engine.m_Palette.GetSize(), 4097);
  ASSERT_EQ(engine.m_BasePalette.GetSize(), 4098);
  const struct {
    int entry;
    int word;
  } rows[] = {{0, 0x000000}, {1, 0x0F0F0F}, {2, 0x1F0F0F}, {16, 0xFF0F0F}, {17, 0x0F1F0F},
              {256, 0xFFFF0F}, {257, 0x0F0F1F}, {4095, 0xEFFFFF}, {4096, 0xFFFFFF}};
  for (const auto& r : rows) EXPECT_EQ(engine.m_Palette[r.entry], r.word) << "entry " << r.entry;
  for (int i = 1; i <= 4096; ++i) ASSERT_EQ(static_cast<DWORD>(engine.m_Palette[i]), reference::CubeColour(i)) << "entry " << i;
  EXPECT_EQ(engine.m_BasePalette[4097], 0u) << "the construction table's last entry stays 0";
}

// Per limit, a few even entries with their hand-worked colours, then the
// whole table against the reference definition.
TEST(IterColorsTest, ReferenceEntriesPerLimit) {
  const struct {
    int limit;
    std::vector<std::pair<int, int>> evenEntries;  // entry -> word
  } rows[] = {
      {0, {}},
      {1, {{0, 0xEFFFFF}}},
      {2, {{0, 0xFFFF7F}}},
      {50, {{0, 0x1F5F0F}, {2, 0x5FFF0F}, {4, 0x9F9F1F}, {48, 0xDFAFFF}}},
      {1000, {{0, 0x4F0F0F}, {2, 0xCF0F0F}, {4, 0x4F1F0F}, {998, 0xAFFFFF}}},
      {1800, {{0, 0x2F0F0F}, {2, 0x6F0F0F}, {4, 0xBF0F0F}, {1798, 0xCFFFFF}}},
      {4095, {{0, 0x0F0F0F}, {2, 0x2F0F0F}, {4094, 0xEFFFFF}}},
      {5000, {{0, 0x0F0F0F}, {2, 0x2F0F0F}, {4, 0x4F0F0F}, {4998, 0xEFFFFF}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("limit " + std::to_string(row.limit));
    _VIEW_PARAMS view = kDefaultView;
    view.nMaxIter = row.limit;
    const auto engine = Prepared(view);
    const auto& table = engine->m_IterColors;
    ASSERT_EQ(table.GetSize(), row.limit + 1);
    for (const auto& [entry, word] : row.evenEntries) EXPECT_EQ(table[entry], word) << "entry " << entry;
    EXPECT_EQ(table[row.limit], 0) << "black at the limit";
    for (int j = 1; j < row.limit; j += 2) ASSERT_EQ(table[j], 0xFFFFFF) << "odd entry " << j;
    for (int j = 0; j <= row.limit; ++j) ASSERT_EQ(static_cast<DWORD>(table[j]), reference::TableWord(j, row.limit)) << "entry " << j;
  }
}

TEST(IterColorsTest, LimitAboveFiveThousandFillsSomeBandsTwice) {
  _VIEW_PARAMS view = kDefaultView;
  view.nMaxIter = 5000;
  const auto engine = Prepared(view);
  // Bands holding two entries show the same even colour only once; count the
  // palette entries that appear at two even-or-odd neighbours.
  int twoEntryBands = 0;
  for (int i = 1; i <= 4095; ++i) {
    const long long first = (static_cast<long long>(i) - 1) * 5000 / 4095, last = static_cast<long long>(i) * 5000 / 4095 - 1;
    if (last - first == 1) ++twoEntryBands;
    ASSERT_LE(last - first, 1) << "band " << i;
    ASSERT_GE(last - first, 0) << "band " << i;
  }
  EXPECT_EQ(twoEntryBands, 905);
  EXPECT_EQ(engine->m_IterColors[4998], 0xEFFFFF);
}

// 4095 * L overflows 32 bits above L = 524,416: the bands must still cover
// every entry exactly as the closed form says.
TEST(IterColorsTest, LimitsBeyondThirtyTwoBitBandProductsStayExact) {
  for (int limit : {524416, 524417, 600000, 2000000}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    _VIEW_PARAMS view = kDefaultView;
    view.nMaxIter = limit;
    const auto engine = Prepared(view);
    ASSERT_EQ(engine->m_IterColors.GetSize(), limit + 1);
    for (int j = 0; j <= limit; ++j) {
      ASSERT_EQ(static_cast<DWORD>(engine->m_IterColors[j]), reference::TableWord(j, limit)) << "entry " << j;
    }
  }
}

TEST(IterColorsTest, BadLimits) {
  _VIEW_PARAMS view = kDefaultView;
  view.nMaxIter = -2;
  CSprindaval belowMinusOne;
  belowMinusOne.m_Params = view;
  belowMinusOne.InitPalette();
  EXPECT_THROW(belowMinusOne.InitIterColors(), CInvalidArgException);

  view.nMaxIter = INT_MAX;
  CSprindaval tooLarge;
  tooLarge.m_Params = view;
  tooLarge.InitPalette();
  EXPECT_THROW(tooLarge.InitIterColors(), CInvalidArgException);

  // -1: an empty table; the first pixel of a line fails and writes nothing.
  view.nMaxIter = -1;
  const auto engine = Prepared(view);
  EXPECT_EQ(engine->m_IterColors.GetSize(), 0);
  std::vector<DWORD> words(1250, 0xDEADBEEF);
  EXPECT_THROW(engine->CalcLine(0, words.data()), CInvalidArgException);
  EXPECT_EQ(words[0], 0xDEADBEEFu);
}

// A table built for a smaller limit than the view's: the words of columns
// before the first bad count stay written. Sizes: counts 0..3 only, and
// every count but the limit's (the one entry whose lack the lookup's test
// of the table against the limit must see).
TEST(CalcLineTest, CountWithoutTableEntryFailsAfterEarlierColumns) {
  for (const int size : {4, 50}) {
    auto engine = Prepared(kDefaultView);
    engine->m_IterColors.SetSize(size);
    std::vector<DWORD> words(1250, 0xDEADBEEF);
    EXPECT_THROW(engine->CalcLine(375, words.data()), CInvalidArgException) << size;
    const auto counts = reference::LineCounts(kDefaultView, 375);
    int firstBad = 0;
    while (counts[static_cast<size_t>(firstBad)] < size) ++firstBad;
    for (int col = 0; col < firstBad; ++col) ASSERT_EQ(words[static_cast<size_t>(col)], reference::TableWord(counts[col], 50)) << size << " " << col;
    EXPECT_EQ(words[static_cast<size_t>(firstBad)], 0xDEADBEEFu) << size;
  }
}

// ---- the kernel paths ----

// Every test of this suite runs once per kernel path; a path this CPU cannot
// run is reported as skipped, by name.
class KernelPathTest : public ::testing::TestWithParam<fractal::ESCAPE_KERNEL> {
 protected:
  void SetUp() override {
    if (!GetParam().bSupported) GTEST_SKIP() << "kernel path " << GetParam().pszName << " skipped: this CPU or OS cannot run it";
  }
  fractal::PFN_ESCAPE_COUNTS Kernel() const { return GetParam().pfnCounts; }
  const char* Name() const { return GetParam().pszName; }
};

INSTANTIATE_TEST_SUITE_P(AllPaths, KernelPathTest, ::testing::ValuesIn(AllPaths()),
                         [](const ::testing::TestParamInfo<fractal::ESCAPE_KERNEL>& info) {
                           std::string name = info.param.pszName;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

TEST_P(KernelPathTest, DefaultViewPoints) {
  const struct {
    int line, col, count;
  } rows[] = {
      {0, 0, 0},        // |c|^2 = 5.5625
      {375, 0, 50},     // c = -2: |z|^2 stays exactly 4.0, never escapes
      {375, 500, 50},   // c = -1
      {375, 1000, 50},  // c = 0
      {375, 1249, 4},   // c = 0.498
      {375, 1150, 11},  // c ~ 0.3
  };
  for (const auto& r : rows) {
    const auto counts = KernelCounts(Kernel(), kDefaultView, r.line);
    EXPECT_EQ(counts[static_cast<size_t>(r.col)], r.count) << Name() << " line " << r.line << " col " << r.col;
  }
}

// Limits around the group of eight: 7 runs single steps only, 8 one group,
// 9 a group and one single test, and so on.
TEST_P(KernelPathTest, SmallLimitsMatchTheOneStepDefinition) {
  for (int limit = 0; limit <= 25; ++limit) {
    for (const int line : {0, 100, 375, 600}) {
      _VIEW_PARAMS view = kDefaultView;
      view.nMaxIter = limit;
      ASSERT_EQ(KernelCounts(Kernel(), view, line), reference::LineCounts(view, line)) << Name() << " limit " << limit << " line " << line;
    }
  }
}

// Every count 0..40 is found somewhere in the default view; each is an escape
// at a known test of a group (8: first of the second group, 15: its eighth).
TEST_P(KernelPathTest, EscapesAtEveryPositionOfAGroup) {
  std::vector<bool> seen(41);
  for (int line = 0; line < 750; line += 3) {
    const auto expected = reference::LineCounts(kDefaultView, line);
    ASSERT_EQ(KernelCounts(Kernel(), kDefaultView, line), expected) << Name() << " line " << line;
    for (int c : expected) {
      if (c <= 40) seen[static_cast<size_t>(c)] = true;
    }
  }
  for (int c = 0; c <= 40; ++c) EXPECT_TRUE(seen[static_cast<size_t>(c)]) << "no pixel escapes with count " << c;
}

// Whole lines, compared word for word with the reference, for every kernel:
// every preset, lines outside the image, widths around the kernel chunk and
// the lane count, points on the set's boundary, |c| near 2, and views whose
// orbits overflow to infinity or turn into NaN.
std::vector<reference::NAMED_VIEW> LineViews() {
  auto views = reference::PresetViews();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min();
  for (int width : {1, 2, 3, 5, 7, 15, 17, 33}) views.push_back({"narrow", {-2.0, -1.25, 2.5, 50, 750, width, 0}});
  views.push_back({"width2048", {-2.0, -1.25, 2.5, 60, 750, 2048, 0}});
  views.push_back({"width2049", {-2.0, -1.25, 2.5, 60, 750, 2049, 0}});
  views.push_back({"width5000", {-1.5, -0.5, 1.0, 40, 300, 5000, 0}});
  views.push_back({"hugeExtent", {-1e300, -1e300, 1e308, 30, 750, 1250, 0}});
  views.push_back({"overflowingSquares", {1e154, 1e154, 1e154, 30, 750, 1250, 0}});
  views.push_back({"infiniteExtent", {-2.0, -1.25, inf, 30, 750, 1250, 0}});
  views.push_back({"infiniteOrigin", {-inf, 0.0, 1.0, 30, 750, 1250, 0}});
  views.push_back({"nanOrigin", {nan, 0.0, 2.5, 30, 750, 1250, 0}});
  views.push_back({"nanExtent", {0.0, 0.0, nan, 30, 750, 1250, 0}});
  views.push_back({"heightZero", {-2.0, -1.25, 2.5, 30, 0, 1250, 0}});
  views.push_back({"circleOfRadiusTwo", {-2.0, -2.0, 4.0, 100, 1000, 1000, 0}});
  // Line 0 through c = -2 (column 0), where |z|^2 is exactly 4.0 at every
  // test: a compare that lets 4.0 escape counts 4 there, not 50. The
  // neighbours escape early, so the vector kernels carry the point into
  // their later stages (16 columns: a tile that is 5/16 live; 32 columns: 5/32).
  views.push_back({"minusTwoLine", {-2.0, 0.0, 8.0, 50, 1, 16, 0}});
  views.push_back({"minusTwoLineWide", {-2.0, 0.0, 16.0, 50, 1, 32, 0}});
  views.push_back({"nearMinusTwo", {-2.0 - 1e-12, -1e-12, 2e-12, 300, 750, 1250, 0}});
  views.push_back({"cuspQuarter", {0.25 - 1e-9, -1e-9, 2e-9, 3000, 750, 1250, 0}});
  views.push_back({"neckMinusThreeQuarters", {-0.75 - 1e-7, -1e-7, 2e-7, 2000, 750, 1250, 0}});
  views.push_back({"sameCEverywhere", {-0.1, 0.65, 0.0, 500, 750, 1250, 0}});
  views.push_back({"subnormals", {-600 * tiny, -400 * tiny, 1000 * tiny, 100, 750, 1250, 0}});
  for (int limit = 0; limit <= 20; ++limit) views.push_back({"smallLimit", {-2.0, -1.25, 2.5, limit, 750, 1250, 0}});
  return views;
}

TEST_P(KernelPathTest, WholeLinesMatchTheReference) {
  for (const auto& [name, view] : LineViews()) {
    const auto engine = Prepared(view);
    for (int line : {-5, 0, 1, 100, 187, 250, 374, 375, 376, 500, 612, 749, 750, 1200}) {
      ASSERT_EQ(Line(*engine, Kernel(), line), reference::LineWords(view, line))
          << Name() << " " << name << " width " << view.nWidth << " limit " << view.nMaxIter << " line " << line;
    }
  }
}

// Blocks of 1 to 17 lines in one call (tiles across lines, fewer lines than
// a tile, a tile and a part): each line as the reference has it.
TEST_P(KernelPathTest, BlocksOfLinesMatchTheReference) {
  auto views = reference::PresetViews();
  views.push_back({"narrow", {-2.0, -1.25, 2.5, 80, 750, 13, 0}});
  views.push_back({"width2049", {-2.0, -1.25, 2.5, 60, 750, 2049, 0}});
  views.push_back({"nanOrigin", {std::numeric_limits<double>::quiet_NaN(), 0.0, 2.5, 30, 750, 1250, 0}});
  for (const auto& [name, view] : views) {
    for (const auto& [y0, lines] : std::vector<std::pair<int, int>>{{0, 1}, {370, 2}, {100, 7}, {500, 8}, {600, 9}, {733, 17}, {-3, 5}}) {
      const auto counts = BlockCounts(Kernel(), view, y0, lines);
      for (int l = 0; l < lines; ++l) {
        ASSERT_EQ(counts[static_cast<size_t>(l)], reference::LineCounts(view, y0 + l))
            << Name() << " " << name << " block of " << lines << " from line " << y0 << ", line " << y0 + l;
      }
    }
  }
}

// Many random small views and blocks: lanes finish at every possible moment
// and take up new pixels of every kind.
TEST_P(KernelPathTest, RandomViewsMatchTheReference) {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> origin(-2.5, 1.5), logExtent(-14.0, 1.0);
  std::uniform_int_distribution<int> width(1, 300), limit(0, 400), line(-10, 200), lines(1, 9);
  for (int round = 0; round < 2000; ++round) {
    const _VIEW_PARAMS view{origin(random), origin(random) * 0.8, std::pow(10.0, logExtent(random)), limit(random), 150, width(random), 0};
    const int y = line(random);
    const int n = round % 2 == 0 ? 1 : lines(random);
    const auto counts = BlockCounts(Kernel(), view, y, n);
    for (int l = 0; l < n; ++l) {
      ASSERT_EQ(counts[static_cast<size_t>(l)], reference::LineCounts(view, y + l))
          << Name() << " round " << round << " origin " << view.dOriginX << "," << view.dOriginY << " extent " << view.dExtent
          << " limit " << view.nMaxIter << " width " << view.nWidth << " block of " << n << " from line " << y << ", line " << y + l;
    }
  }
}

// ---- lines through the active kernel ----

TEST(CalcLineTest, DefaultViewPoints) {
  const auto engine = Prepared(kDefaultView);
  const struct {
    int line, col, count;
  } rows[] = {{0, 0, 0}, {375, 0, 50}, {375, 1249, 4}, {375, 1150, 11}};
  for (const auto& r : rows) {
    EXPECT_EQ(Line(*engine, r.line)[static_cast<size_t>(r.col)], reference::TableWord(r.count, 50)) << "line " << r.line << " col " << r.col;
  }
  EXPECT_EQ(Line(*engine, 375)[0], 0u) << "never escaping points are black";
  _VIEW_PARAMS zero = kDefaultView;
  zero.nMaxIter = 0;
  for (DWORD w : Line(*Prepared(zero), 375)) ASSERT_EQ(w, 0u);
}

TEST(CalcLineTest, WidthZeroOrNegativeWritesNothing) {
  for (int width : {0, -1, INT_MIN}) {
    _VIEW_PARAMS view = kDefaultView;
    view.nWidth = width;
    const auto engine = Prepared(view);
    DWORD sentinel = 0xDEADBEEF;
    engine->CalcLine(0, &sentinel);
    EXPECT_EQ(sentinel, 0xDEADBEEFu) << "width " << width;
  }
}

TEST(CalcLineTest, WholeLinesMatchTheReference) {
  for (const auto& [name, view] : LineViews()) {
    const auto engine = Prepared(view);
    for (int line : {-5, 0, 375, 749, 750}) {
      ASSERT_EQ(Line(*engine, line), reference::LineWords(view, line)) << name << " width " << view.nWidth << " limit " << view.nMaxIter << " line " << line;
    }
  }
}

// CalcLines gives CalcLine's words line after line, for block sizes around
// the lines a kernel call takes, and lines beyond INT_MAX's neighbourhood.
TEST(CalcLineTest, CalcLinesIsCalcLineLineAfterLine) {
  for (const auto& [name, view] : std::vector<reference::NAMED_VIEW>{reference::PresetViews()[5], {"narrow", {-2.0, -1.25, 2.5, 50, 750, 3, 0}},
                                                                       {"wide", {-2.0, -1.25, 2.5, 40, 750, 2100, 0}}}) {
    const auto engine = Prepared(view);
    for (const auto& [first, lines] : std::vector<std::pair<int, int>>{{0, 1}, {10, 7}, {200, 8}, {300, 9}, {400, 17}, {740, 40}, {INT_MAX - 2, 3}}) {
      std::vector<DWORD> words(static_cast<size_t>(lines) * static_cast<size_t>(view.nWidth), 0xDEADBEEF);
      engine->CalcLines(first, lines, words.data());
      for (int l = 0; l < lines; ++l) {
        const auto expected = Line(*engine, first + l);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), words.begin() + static_cast<long>(l) * view.nWidth))
            << name << " block of " << lines << " from " << first << ", line " << first + l;
      }
    }
    DWORD sentinel = 0xDEADBEEF;
    engine->CalcLines(0, 0, &sentinel);
    EXPECT_EQ(sentinel, 0xDEADBEEFu) << "no lines write nothing";
  }
}

// A bad count in a block: the earlier lines stay written, the later ones
// are not touched.
TEST(CalcLineTest, CalcLinesFailsAfterTheEarlierLines) {
  auto engine = Prepared(kDefaultView);
  engine->m_IterColors.SetSize(4);  // counts 0..3 only
  // The view's top lines, far from the set, have counts below 4 only; the
  // first line with a higher count fails.
  int good = 0;
  while (good < 750) {
    const auto counts = reference::LineCounts(kDefaultView, good);
    if (*std::max_element(counts.begin(), counts.end()) >= 4) break;
    ++good;
  }
  ASSERT_GT(good, 1) << "the view needs lines of counts below 4 at its top";
  const int lines = good + 2;
  std::vector<DWORD> words(static_cast<size_t>(lines) * 1250, 0xDEADBEEF);
  EXPECT_THROW(engine->CalcLines(0, lines, words.data()), CInvalidArgException);
  for (int l = 0; l < good; ++l) {
    const auto counts = reference::LineCounts(kDefaultView, l);
    for (int col = 0; col < 1250; ++col) ASSERT_EQ(words[static_cast<size_t>(l * 1250 + col)], reference::TableWord(counts[static_cast<size_t>(col)], 50)) << l << " " << col;
  }
  EXPECT_EQ(words.back(), 0xDEADBEEFu);
}

TEST(CalcLineTest, LinesRepeatAndDoNotDependOnOrder) {
  const auto view = reference::PresetViews()[2].view;
  const auto engine = Prepared(view);
  const auto first = Line(*engine, 400);
  Line(*engine, 10);
  EXPECT_EQ(Line(*engine, 400), first);
}

// ---- choosing the kernel ----

TEST(KernelSelectTest, ListEndsWithScalarAndDefaultIsTheFirstSupported) {
  ASSERT_GE(fractal::EscapeKernelCount(), 1);
  EXPECT_STREQ(fractal::EscapeKernelAt(fractal::EscapeKernelCount() - 1).pszName, "scalar");
  EXPECT_THROW(fractal::EscapeKernelAt(fractal::EscapeKernelCount()), CInvalidArgException);
  EXPECT_THROW(fractal::EscapeKernelAt(-1), CInvalidArgException);
  const fractal::ESCAPE_KERNEL* first = nullptr;
  for (int i = 0; i < fractal::EscapeKernelCount() && first == nullptr; ++i) {
    if (fractal::EscapeKernelAt(i).bSupported) first = &fractal::EscapeKernelAt(i);
  }
  EXPECT_EQ(&fractal::DefaultEscapeKernel(), first);
  EXPECT_EQ(&fractal::ActiveEscapeKernel(), first);
#if defined(__x86_64__)
  EXPECT_STREQ(fractal::EscapeKernelAt(0).pszName, "avx512");
  EXPECT_STREQ(fractal::EscapeKernelAt(1).pszName, "avx2");
  ASSERT_NE(fractal::FindEscapeKernel("sse2"), nullptr);
  EXPECT_TRUE(fractal::FindEscapeKernel("sse2")->bSupported) << "the x86-64 baseline";
  // The AVX-512 kernel is never the default on a CPU without it.
  if (!fractal::EscapeKernelAt(0).bSupported) {
    EXPECT_STRNE(fractal::DefaultEscapeKernel().pszName, "avx512");
  }
#endif
}

// The CPU and OS check of the AVX-512 path: every feature bit and every
// piece of saved register state is needed.
TEST(KernelSelectTest, Avx512NeedsEveryFeatureAndTheSavedState) {
  constexpr unsigned kOsxsave = 1u << 27;
  constexpr unsigned kAll = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
  constexpr unsigned long long kState = 0xE7;  // x87, SSE, AVX, opmask, ZMM_Hi256, Hi16_ZMM
  const struct {
    const char* row;
    unsigned ecx, ebx;
    unsigned long long xcr0;
    bool usable;
  } rows[] = {
      {"everything", kOsxsave, kAll, kState, true},
      {"everything and more", 0xFFFFFFFFu, 0xFFFFFFFFu, ~0ULL, true},
      {"no OSXSAVE", 0, kAll, kState, false},
      {"no F", kOsxsave, kAll & ~(1u << 16), kState, false},
      {"no DQ", kOsxsave, kAll & ~(1u << 17), kState, false},
      {"no BW", kOsxsave, kAll & ~(1u << 30), kState, false},
      {"no VL", kOsxsave, kAll & ~(1u << 31), kState, false},
      {"AVX2 state only (an OS without AVX-512 support)", kOsxsave, kAll, 0x7, false},
      {"no opmask state", kOsxsave, kAll, kState & ~0x20ULL, false},
      {"no ZMM_Hi256 state", kOsxsave, kAll, kState & ~0x40ULL, false},
      {"no Hi16_ZMM state", kOsxsave, kAll, kState & ~0x80ULL, false},
      {"no AVX state", kOsxsave, kAll, kState & ~0x4ULL, false},
      {"no SSE state", kOsxsave, kAll, kState & ~0x2ULL, false},
  };
  for (const auto& r : rows) EXPECT_EQ(fractal::Avx512Usable(r.ecx, r.ebx, r.xcr0), r.usable) << r.row;
}

// Forcing a kernel is an API of the library (for tests and benchmarks), not
// an environment variable; it changes what CalcLine runs, and back.
TEST(KernelSelectTest, ForcingAKernel) {
  const auto& fallback = fractal::DefaultEscapeKernel();
  for (int i = 0; i < fractal::EscapeKernelCount(); ++i) {
    const auto& k = fractal::EscapeKernelAt(i);
    if (k.bSupported) {
      fractal::ForceEscapeKernel(k.pszName);
      EXPECT_EQ(&fractal::ActiveEscapeKernel(), &k) << k.pszName;
      const auto engine = Prepared(kDefaultView);
      EXPECT_EQ(Line(*engine, 375), reference::LineWords(kDefaultView, 375)) << k.pszName;
    } else {
      fractal::ForceEscapeKernel("scalar");
      try {
        fractal::ForceEscapeKernel(k.pszName);
        ADD_FAILURE() << k.pszName << " forced on a CPU without it";
      } catch (const CInvalidArgException& e) {
        EXPECT_NE(std::string(e.what()).find(std::string("'") + k.pszName + "' is not supported by this CPU"), std::string::npos) << e.what();
      }
      EXPECT_STREQ(fractal::ActiveEscapeKernel().pszName, "scalar") << "a refused kernel changes nothing";
    }
  }
  fractal::ForceEscapeKernel("scalar");
  for (const char* bad : {"bogus", "AVX2", "avx2 ", "avx-512"}) {
    try {
      fractal::ForceEscapeKernel(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const CInvalidArgException& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "' is not a kernel of this build ("), std::string::npos) << e.what();
    }
    EXPECT_STREQ(fractal::ActiveEscapeKernel().pszName, "scalar") << bad;
  }
  fractal::ForceEscapeKernel("");
  EXPECT_EQ(&fractal::ActiveEscapeKernel(), &fallback);
}

}  // namespace
