// The independent reference every kernel is held to: the escape count of the
// quadratic iteration written as plainly as possible, one step at a time,
// with no unrolling and no shortcuts, and the colour table in closed form.
// Keep it simple; it must stay obviously right.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/view_params.h"
#include "platform/types.h"

namespace reference {

inline double PixelX(const _VIEW_PARAMS& v, int col) {
  return ((static_cast<double>(col) * v.dExtent) / static_cast<double>(v.nWidth)) + v.dOriginX;
}

inline double PixelY(const _VIEW_PARAMS& v, int line) {
  return ((static_cast<double>(line) * v.dExtent) / static_cast<double>(v.nHeight)) + v.dOriginY;
}

inline int EscapeCount(double cx, double cy, int maxIter) {
  double x = cx;
  double y = cy;
  int n = 0;
  while (n < maxIter) {
    const double xx = x * x;
    const double yy = y * y;
    if (xx + yy > 4.0) break;
    const double newX = (xx - yy) + cx;
    const double newY = ((x * 2.0) * y) + cy;
    x = newX;
    y = newY;
    n = n + 1;
  }
  return n;
}

// Cube colour of palette entry 1..4096: i - 1 = h2 h1 h0 in hex digits,
// h0 to bits 16-23, h1 to 8-15, h2 to 0-7, each as 16 * h + 15.
inline DWORD CubeColour(int entry) {
  const DWORD v = static_cast<DWORD>(entry - 1);
  const DWORD h0 = v & 15, h1 = (v >> 4) & 15, h2 = (v >> 8) & 15;
  return ((16 * h0 + 15) << 16) | ((16 * h1 + 15) << 8) | (16 * h2 + 15);
}

// Colour table entry j of limit L >= 0: black at L, the alternate colour
// (white) at odd j, else palette entry ceil((j + 1) * 4095 / L).
inline DWORD TableWord(int j, int maxIter) {
  if (j == maxIter) return 0;
  if (j % 2 == 1) return 0xFFFFFF;
  const std::int64_t product = (static_cast<std::int64_t>(j) + 1) * 4095;
  return CubeColour(static_cast<int>((product + maxIter - 1) / maxIter));
}

inline std::vector<int> LineCounts(const _VIEW_PARAMS& v, int line) {
  std::vector<int> counts;
  const double cy = PixelY(v, line);
  for (int col = 0; col < v.nWidth; ++col) counts.push_back(EscapeCount(PixelX(v, col), cy, v.nMaxIter));
  return counts;
}

inline std::vector<DWORD> LineWords(const _VIEW_PARAMS& v, int line) {
  std::vector<DWORD> words;
  for (int count : LineCounts(v, line)) words.push_back(TableWord(count, v.nMaxIter));
  return words;
}

struct NAMED_VIEW {
  const char* name;
  _VIEW_PARAMS view;
};

// The nine view presets at the default image size: numbers 0 to 7 and the
// fallback that every other number selects.
inline std::vector<NAMED_VIEW> PresetViews() {
  auto view = [](double x, double y, double extent, int maxIter) {
    return _VIEW_PARAMS{x, y, extent, maxIter, 750, 1250, 0};
  };
  return {
      {"preset0", view(-1.825, -0.05, 0.1, 1000)},
      {"preset1", view(-0.7717, 0.11653, 0.00002, 1800)},
      {"preset2", view(-0.712, -0.274, 0.0015, 500)},
      {"preset3", view(-0.7465, 0.1045, 0.0015, 900)},
      {"preset4", view(-1.2458, -0.1894, 0.023, 1000)},
      {"preset5", view(-0.7525, 0.1875, 0.0415, 600)},
      {"preset6", view(-0.7824, 0.1267, 0.0102, 500)},
      {"preset7", view(-0.3824, -1.2824, 0.7824, 500)},
      {"fallback", view(-2.0, -1.25, 2.5, 50)},
  };
}

}  // namespace reference
