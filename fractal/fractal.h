// The fractal engine: for a view, how many steps of z <- z^2 + c each pixel
// of a line takes to escape, turned into that pixel's colour through a table
// built once per view.
//
// Use: construct, copy the view block whole into m_Params, InitPalette(),
// InitIterColors(), then CalcLine for any lines in any order. An object is
// used by one thread; objects share no state, so any number of them may run
// in parallel.
#pragma once

#include "fractal/escape_kernels.h"
#include "framework/view_params.h"
#include "platform/array.h"
#include "platform/types.h"

class CFlactale {
 public:
  CFlactale();
  virtual ~CFlactale();

  // Writes m_Params.nWidth colour words for image line nLine (0-based; any
  // value, also outside the image, by the same linear mapping) to pDest,
  // which the caller sizes to at least nWidth words. nWidth <= 0 writes
  // nothing. A count without an entry in m_IterColors raises
  // CInvalidArgException; the words of earlier columns stay written.
  // Allocates nothing, locks nothing, changes nothing in the object.
  virtual void CalcLine(int nLine, DWORD* pDest) const = 0;

  // Black plus the 16x16x16 colour cube: m_Palette entry 0 is black, entries
  // 1..4096 the cube colours (the fastest-changing digit in bits 16-23).
  void InitPalette();

  // Spreads band colours 1..4095 over the counts 0..nMaxIter-1 (odd counts
  // get the alternate colour, m_Palette entry 4096 = 0xFFFFFF), black at
  // nMaxIter. nMaxIter below -1, or too large for a table of int-indexed
  // entries (INT_MAX), raises CInvalidArgException; -1 leaves the table
  // empty. Needs InitPalette first.
  void InitIterColors();

  _VIEW_PARAMS m_Params{};
  CArray<DWORD> m_BasePalette;  // construction table, 4098 entries
  CArray<int> m_IterColors;     // colour of each escape count, nMaxIter + 1 entries
  CArray<int> m_Palette;        // 4097 entries
  int m_nPaletteSize = 0;       // 4096 once built
  int m_nBandCount = 0;         // 4095 once built
};

// The escape-time iteration z <- z^2 + c, z starting at c, escape when
// |z|^2 > 4.0 (a NaN magnitude never escapes), every double operation rounded
// on its own. The escape counting runs on the active kernel
// (fractal/escape_kernels.h); every kernel gives the same counts.
class CSprindaval : public CFlactale {
 public:
  ~CSprindaval() override;
  void CalcLine(int nLine, DWORD* pDest) const override;

  // Lines nFirstLine .. nFirstLine + nLines - 1, each as CalcLine writes it,
  // one after the other to pDest (nLines * nWidth words); nLines <= 0
  // writes nothing. The kernel takes several lines a call, which pays for
  // the lanes' set-up. On a count without a colour, the words of the earlier
  // lines and of the line's earlier columns stay written.
  void CalcLines(int nFirstLine, int nLines, DWORD* pDest) const;
};

namespace fractal {

// CalcLine and CalcLines with a given escape kernel instead of the active
// one, so that every compiled kernel can be run and compared (tests,
// benchmarks). The same contracts; the kernel must be supported by the CPU.
void CalcLineWithKernel(const CFlactale& engine, PFN_ESCAPE_COUNTS kernel, int nLine, DWORD* pDest);
void CalcLinesWithKernel(const CFlactale& engine, PFN_ESCAPE_COUNTS kernel, int nFirstLine, int nLines, DWORD* pDest);

}  // namespace fractal
