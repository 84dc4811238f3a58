#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fractal/escape_kernels.h"
#include "fractal/fractal.h"
#include "platform/exceptions.h"
#include "tests/reference_escape.h"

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

// Every kernel compiled into this build that this CPU can run.
std::vector<const fractal::ESCAPE_KERNEL*> Kernels() {
  std::vector<const fractal::ESCAPE_KERNEL*> kernels;
  for (int i = 0; i < fractal::EscapeKernelCount(); ++i) {
    if (fractal::EscapeKernelAt(i).bSupported) kernels.push_back(&fractal::EscapeKernelAt(i));
  }
  return kernels;
}

std::vector<int> KernelCounts(fractal::PFN_ESCAPE_COUNTS kernel, const _VIEW_PARAMS& view, int line) {
  fractal::ESCAPE_LINE l{view.dOriginX, view.dExtent, static_cast<double>(view.nWidth), reference::PixelY(view, line), view.nMaxIter};
  // A guard after the counts that the kernel must not touch.
  std::vector<int> counts(static_cast<size_t>(view.nWidth) + 1, 0);
  counts.back() = 0x5EE5EE;
  for (int first = 0; first < view.nWidth; first += fractal::kEscapeChunk) {
    const int n = std::min(fractal::kEscapeChunk, view.nWidth - first);
    kernel(l, first, n, counts.data() + first);
  }
  EXPECT_EQ(counts.back(), 0x5EE5EE) << "kernel wrote past its counts";
  counts.resize(static_cast<size_t>(view.nWidth));
  return counts;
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
// before the first bad count stay written.
TEST(CalcLineTest, CountWithoutTableEntryFailsAfterEarlierColumns) {
  auto engine = Prepared(kDefaultView);
  engine->m_IterColors.SetSize(4);  // counts 0..3 only
  std::vector<DWORD> words(1250, 0xDEADBEEF);
  EXPECT_THROW(engine->CalcLine(375, words.data()), CInvalidArgException);
  const auto counts = reference::LineCounts(kDefaultView, 375);
  int firstBad = 0;
  while (counts[static_cast<size_t>(firstBad)] < 4) ++firstBad;
  for (int col = 0; col < firstBad; ++col) ASSERT_EQ(words[static_cast<size_t>(col)], reference::TableWord(counts[col], 50)) << col;
  EXPECT_EQ(words[static_cast<size_t>(firstBad)], 0xDEADBEEFu);
}

// ---- the kernel ----

TEST(EscapeTest, DefaultViewPoints) {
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
  const auto engine = Prepared(kDefaultView);
  for (const auto* kernel : Kernels()) {
    for (const auto& r : rows) {
      const auto counts = KernelCounts(kernel->pfnCounts, kDefaultView, r.line);
      EXPECT_EQ(counts[static_cast<size_t>(r.col)], r.count) << kernel->pszName << " line " << r.line << " col " << r.col;
    }
  }
  for (const auto& r : rows) {
    EXPECT_EQ(Line(*engine, r.line)[static_cast<size_t>(r.col)], reference::TableWord(r.count, 50)) << "line " << r.line << " col " << r.col;
  }
  EXPECT_EQ(Line(*engine, 375)[0], 0u) << "never escaping points are black";
}

// Limits around the group of eight: 7 runs single steps only, 8 one group,
// 9 a group and one single test, and so on.
TEST(EscapeTest, SmallLimitsMatchTheOneStepDefinition) {
  for (const auto* kernel : Kernels()) {
    for (int limit = 0; limit <= 25; ++limit) {
      for (const int line : {0, 100, 375, 600}) {
        _VIEW_PARAMS view = kDefaultView;
        view.nMaxIter = limit;
        ASSERT_EQ(KernelCounts(kernel->pfnCounts, view, line), reference::LineCounts(view, line))
            << kernel->pszName << " limit " << limit << " line " << line;
      }
    }
  }
  _VIEW_PARAMS zero = kDefaultView;
  zero.nMaxIter = 0;
  const auto engine = Prepared(zero);
  for (DWORD w : Line(*engine, 375)) ASSERT_EQ(w, 0u);
}

// Every count 0..40 is found somewhere in the default view; each is an escape
// at a known test of a group (8: first of the second group, 15: its eighth).
TEST(EscapeTest, EscapesAtEveryPositionOfAGroup) {
  std::vector<bool> seen(41);
  for (int line = 0; line < 750; line += 3) {
    const auto expected = reference::LineCounts(kDefaultView, line);
    for (const auto* kernel : Kernels()) {
      ASSERT_EQ(KernelCounts(kernel->pfnCounts, kDefaultView, line), expected) << kernel->pszName << " line " << line;
    }
    for (int c : expected) {
      if (c <= 40) seen[static_cast<size_t>(c)] = true;
    }
  }
  for (int c = 0; c <= 40; ++c) EXPECT_TRUE(seen[static_cast<size_t>(c)]) << "no pixel escapes with count " << c;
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
  views.push_back({"nearMinusTwo", {-2.0 - 1e-12, -1e-12, 2e-12, 300, 750, 1250, 0}});
  views.push_back({"cuspQuarter", {0.25 - 1e-9, -1e-9, 2e-9, 3000, 750, 1250, 0}});
  views.push_back({"neckMinusThreeQuarters", {-0.75 - 1e-7, -1e-7, 2e-7, 2000, 750, 1250, 0}});
  views.push_back({"sameCEverywhere", {-0.1, 0.65, 0.0, 500, 750, 1250, 0}});
  views.push_back({"subnormals", {-600 * tiny, -400 * tiny, 1000 * tiny, 100, 750, 1250, 0}});
  for (int limit = 0; limit <= 20; ++limit) views.push_back({"smallLimit", {-2.0, -1.25, 2.5, limit, 750, 1250, 0}});
  return views;
}

TEST(CalcLineTest, WholeLinesOfEveryKernelMatchTheReference) {
  for (const auto& [name, view] : LineViews()) {
    const auto engine = Prepared(view);
    for (int line : {-5, 0, 1, 100, 187, 250, 374, 375, 376, 500, 612, 749, 750, 1200}) {
      const auto expected = reference::LineWords(view, line);
      ASSERT_EQ(Line(*engine, line), expected) << name << " width " << view.nWidth << " limit " << view.nMaxIter << " line " << line;
      for (const auto* kernel : Kernels()) {
        ASSERT_EQ(Line(*engine, kernel->pfnCounts, line), expected)
            << kernel->pszName << " " << name << " width " << view.nWidth << " limit " << view.nMaxIter << " line " << line;
      }
    }
  }
}

// Many random small views: lanes finish at every possible moment and take up
// new pixels of every kind.
TEST(CalcLineTest, RandomViewsOfEveryKernelMatchTheReference) {
  std::mt19937_64 random(20240611);
  std::uniform_real_distribution<double> origin(-2.5, 1.5), logExtent(-14.0, 1.0);
  std::uniform_int_distribution<int> width(1, 300), limit(0, 400), line(-10, 200);
  for (int round = 0; round < 2000; ++round) {
    const _VIEW_PARAMS view{origin(random), origin(random) * 0.8, std::pow(10.0, logExtent(random)), limit(random), 150, width(random), 0};
    const int y = line(random);
    const auto expected = reference::LineCounts(view, y);
    for (const auto* kernel : Kernels()) {
      ASSERT_EQ(KernelCounts(kernel->pfnCounts, view, y), expected)
          << kernel->pszName << " round " << round << " origin " << view.dOriginX << "," << view.dOriginY << " extent " << view.dExtent
          << " limit " << view.nMaxIter << " width " << view.nWidth << " line " << y;
    }
  }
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
  std::string warning;
  EXPECT_EQ(&fractal::ChooseEscapeKernel(nullptr, &warning), first);
  EXPECT_EQ(&fractal::ChooseEscapeKernel("", &warning), first);
  EXPECT_EQ(warning, "");
#if defined(__x86_64__)
  EXPECT_STREQ(fractal::EscapeKernelAt(0).pszName, "avx2");
  EXPECT_NE(fractal::FindEscapeKernel("sse2"), nullptr);
#endif
}

TEST(KernelSelectTest, Overrides) {
  for (const auto* kernel : Kernels()) {
    std::string warning;
    EXPECT_EQ(&fractal::ChooseEscapeKernel(kernel->pszName, &warning), kernel) << kernel->pszName;
    EXPECT_EQ(warning, "") << kernel->pszName;
  }
  const auto& fallback = fractal::ChooseEscapeKernel(nullptr, nullptr);
  for (const char* bad : {"bogus", "AVX2", "avx2 ", "avx512"}) {
    std::string warning;
    EXPECT_EQ(&fractal::ChooseEscapeKernel(bad, &warning), &fallback) << bad;
    EXPECT_NE(warning.find(std::string("SPRINDAVAL_KERNEL=") + bad + " is not a kernel of this build"), std::string::npos) << warning;
    EXPECT_NE(warning.find(std::string("using ") + fallback.pszName), std::string::npos) << warning;
  }
  for (int i = 0; i < fractal::EscapeKernelCount(); ++i) {
    const auto& k = fractal::EscapeKernelAt(i);
    if (k.bSupported) continue;
    std::string warning;
    EXPECT_EQ(&fractal::ChooseEscapeKernel(k.pszName, &warning), &fallback) << k.pszName;
    EXPECT_NE(warning.find("not supported by this CPU"), std::string::npos) << warning;
  }
}

// Run by ctest once per value of SPRINDAVAL_KERNEL (see tests/CMakeLists.txt).
TEST(KernelSelectTest, ActiveKernelFollowsTheEnvironment) {
  const char* value = std::getenv("SPRINDAVAL_KERNEL");
  EXPECT_EQ(&fractal::ActiveEscapeKernel(), &fractal::ChooseEscapeKernel(value, nullptr));
  const char* expected = std::getenv("SPRINDAVAL_EXPECT_KERNEL");
  if (expected != nullptr) {
    EXPECT_STREQ(fractal::ActiveEscapeKernel().pszName, expected);
  }
}

}  // namespace
