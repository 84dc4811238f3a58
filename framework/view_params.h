// The view block: which region of the complex plane an image shows, at what
// iteration limit and size. It is copied whole (all 40 bytes) into the engine
// and travels byte for byte inside the work order, so its layout is fixed:
//
//   offset  size  field
//        0     8  dOriginX    IEEE binary64, real part of c at column 0
//        8     8  dOriginY    binary64, imaginary part of c at line 0
//       16     8  dExtent     binary64, span of the view on both axes
//       24     4  nMaxIter    signed, iteration limit
//       28     4  nHeight     signed, lines of the whole image
//       32     4  nWidth      signed, columns = colour words per line
//       36     4  dwReserved  content unspecified, never read
//
// Little-endian throughout (the only byte order this code is built for).
#pragma once

#include <cstddef>

#include "platform/types.h"

struct _VIEW_PARAMS {
  double dOriginX;
  double dOriginY;
  double dExtent;
  int nMaxIter;
  int nHeight;
  int nWidth;
  DWORD dwReserved;
};

static_assert(sizeof(double) == 8 && sizeof(int) == 4, "the view block needs binary64 and 32-bit int");
static_assert(sizeof(_VIEW_PARAMS) == 40);
static_assert(offsetof(_VIEW_PARAMS, dOriginX) == 0);
static_assert(offsetof(_VIEW_PARAMS, dOriginY) == 8);
static_assert(offsetof(_VIEW_PARAMS, dExtent) == 16);
static_assert(offsetof(_VIEW_PARAMS, nMaxIter) == 24);
static_assert(offsetof(_VIEW_PARAMS, nHeight) == 28);
static_assert(offsetof(_VIEW_PARAMS, nWidth) == 32);
static_assert(offsetof(_VIEW_PARAMS, dwReserved) == 36);
