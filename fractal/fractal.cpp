#include "fractal/fractal.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fractal/escape_kernels.h"
#include "platform/exceptions.h"

CFlactale::CFlactale() = default;
CFlactale::~CFlactale() = default;

void CFlactale::InitPalette() {
  m_nBandCount = 4095;
  m_nPaletteSize = 4096;
  m_Palette.SetSize(m_nPaletteSize + 1);
  m_BasePalette.SetSize(m_nPaletteSize + 2);
  m_BasePalette.SetAt(0, 0);
  // The construction stores a grey here that the cube fill overwrites; the
  // alternate colour stays the cube's last colour, 0xFFFFFF, so that nodes
  // running other builds of this module paint the same stripes.
  m_BasePalette.SetAt(m_nPaletteSize, 0xA0A0A0);
  int index = 1;
  for (DWORD j = 1; j <= 16; ++j) {
    for (DWORD k = 1; k <= 16; ++k) {
      for (DWORD l = 1; l <= 16; ++l) {
        m_BasePalette.SetAt(index++, ((16 * l - 1) << 16) | ((16 * k - 1) << 8) | (16 * j - 1));
      }
    }
  }
  for (int i = 0; i <= m_nBandCount + 1; ++i) m_Palette.SetAt(i, static_cast<int>(m_BasePalette.GetAt(i)));
}

void CFlactale::InitIterColors() {
  const int nMaxIter = m_Params.nMaxIter;
  // A table of INT_MAX + 1 entries cannot be indexed by int; the limit can
  // arrive from another node, so it is refused rather than wrapped.
  if (nMaxIter == INT_MAX) ThrowInvalidArgException("iteration limit " + std::to_string(nMaxIter) + " too large for the colour table");
  m_IterColors.SetSize(nMaxIter + 1);  // below -1: invalid-argument exception
  // Band i covers entries floor((i-1)L/N) .. floor(iL/N) - 1. The
  // quotients are kept as running quotient and remainder of (i - 1) * L by N,
  // in 64 bits (4095 * L overflows 32 bits above L = 524,416), so building a
  // table takes no division per band: every part builds its own.
  const std::int64_t limit = nMaxIter;
  const int bands = m_nBandCount;
  const int alternate = m_Palette.GetAt(bands + 1);
  const std::int64_t stepQuotient = bands > 0 ? limit / bands : 0;
  const std::int64_t stepRemainder = bands > 0 ? limit % bands : 0;
  std::int64_t lowQuotient = 0, lowRemainder = 0;  // (i - 1) * L = lowQuotient * N + lowRemainder
  bool anyBand = false;
  for (int i = 1; i <= bands; ++i) {
    std::int64_t highQuotient = lowQuotient + stepQuotient, highRemainder = lowRemainder + stepRemainder;
    if (highRemainder >= bands) {
      ++highQuotient;
      highRemainder -= bands;
    }
    const std::int64_t first = lowQuotient;
    const std::int64_t last = highQuotient - 1;
    lowQuotient = highQuotient;
    lowRemainder = highRemainder;
    if (first > last) continue;
    anyBand = true;
    const int colour = m_Palette.GetAt(i);
    for (std::int64_t j = first; j <= last; ++j) {
      m_IterColors.SetAt(static_cast<int>(j), (j % 2 == 0) ? colour : alternate);
    }
  }
  // The entry of the limit itself, which no band covers: the colour of the
  // set, written once a band has been filled.
  if (anyBand) m_IterColors.SetAt(nMaxIter, m_Palette.GetAt(0));
}

CSprindaval::~CSprindaval() = default;

void CSprindaval::CalcLine(int nLine, DWORD* pDest) const {
  fractal::CalcLinesWithKernel(*this, fractal::ActiveEscapeKernel().pfnCounts, nLine, 1, pDest);
}

void CSprindaval::CalcLines(int nFirstLine, int nLines, DWORD* pDest) const {
  fractal::CalcLinesWithKernel(*this, fractal::ActiveEscapeKernel().pfnCounts, nFirstLine, nLines, pDest);
}

void fractal::CalcLineWithKernel(const CFlactale& engine, PFN_ESCAPE_COUNTS kernel, int nLine, DWORD* pDest) {
  CalcLinesWithKernel(engine, kernel, nLine, 1, pDest);
}

void fractal::CalcLinesWithKernel(const CFlactale& engine, PFN_ESCAPE_COUNTS kernel, int nFirstLine, int nLines, DWORD* pDest) {
  const _VIEW_PARAMS& view = engine.m_Params;
  const int nWidth = view.nWidth;
  if (nWidth <= 0 || nLines <= 0) return;
  const int perCall = LinesPerKernelCall(nWidth);

  const int* const colours = engine.m_IterColors.GetData();
  const unsigned tableSize = static_cast<unsigned>(engine.m_IterColors.GetSize());
  const bool everyCountFits = static_cast<unsigned>(view.nMaxIter > 0 ? view.nMaxIter : 0) < tableSize;
  double cy[kEscapeBlockLines];
  int counts[kEscapeBlockPixels];
  ESCAPE_BLOCK block{};
  block.dOriginX = view.dOriginX;
  block.dExtent = view.dExtent;
  block.dWidth = static_cast<double>(nWidth);
  block.pCy = cy;
  block.nMaxIter = view.nMaxIter;

  for (int done = 0, lines = 0; done < nLines; done += lines) {
    lines = nLines - done < perCall ? nLines - done : perCall;
    for (int l = 0; l < lines; ++l) {
      // In 64 bits: the last line of a block may lie beyond INT_MAX.
      const long long line = static_cast<long long>(nFirstLine) + done + l;
      cy[l] = ((static_cast<double>(line) * view.dExtent) / static_cast<double>(view.nHeight)) + view.dOriginY;
    }
    block.nLines = lines;
    DWORD* const dest = pDest + static_cast<std::size_t>(done) * static_cast<std::size_t>(nWidth);
    // first + chunk never passes nWidth, so no sum overflows near INT_MAX.
    for (int first = 0, chunk = 0; first < nWidth; first += chunk) {
      chunk = (nWidth - first < kEscapeChunk) ? nWidth - first : kEscapeChunk;
      kernel(block, first, chunk, counts);
      // Every count lies in 0 .. max(limit, 0) (the kernels' contract), so
      // a table with an entry for each of those needs no check a pixel and
      // the loop unrolls (a quarter less lookup time at limit 50, where the
      // lookup is a tenth of the AVX-512 kernel's). Otherwise the words
      // before the first count without an entry are written, then it fails.
      for (int l = 0; l < lines; ++l) {
        const int* const lineCounts = counts + static_cast<std::size_t>(l) * static_cast<std::size_t>(chunk);
        DWORD* const lineDest = dest + static_cast<std::size_t>(l) * static_cast<std::size_t>(nWidth) + first;
        if (everyCountFits) {
#pragma GCC unroll 8
          for (int i = 0; i < chunk; ++i) lineDest[i] = static_cast<DWORD>(colours[lineCounts[i]]);
          continue;
        }
        for (int i = 0; i < chunk; ++i) {
          const int count = lineCounts[i];
          if (static_cast<unsigned>(count) >= tableSize) {
            ThrowInvalidArgException("escape count " + std::to_string(count) + " outside a colour table of " + std::to_string(tableSize));
          }
          lineDest[i] = static_cast<DWORD>(colours[count]);
        }
      }
    }
  }
}
