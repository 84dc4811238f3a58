// The view presets and the reading of a run's preset text.
#pragma once

#include "framework/view_params.h"
#include "platform/array.h"

namespace renderer {

struct ViewPreset {
  int nMaxIter;
  double dOriginX;
  double dOriginY;
  double dExtent;
};

inline constexpr int kPresetCount = 8;  // numbers 0..7; any other number draws the whole figure

// Rows 0..7, then the fallback row (the whole figure) at index kPresetCount.
extern const ViewPreset kViewPresets[kPresetCount + 1];

// The row a preset number selects: 0..7 compared as unsigned, everything
// else (negative numbers included) the fallback.
const ViewPreset& PresetForNumber(int number);

// Reads the parameter bytes as UTF-16LE text (byte count / 2 code units, an
// odd last byte ignored, no terminator needed), converts it with StrToIntW
// and fills a complete view block with the image settings.
_VIEW_PARAMS SelectView(const CByteArray& parameterBytes, int width, int height);

}  // namespace renderer
