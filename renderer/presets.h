// The view block a run's preset text selects (the presets and their
// reading rule: framework/presets.h).
#pragma once

#include "framework/presets.h"
#include "framework/view_params.h"
#include "platform/array.h"

namespace renderer {

// Reads the parameter bytes as UTF-16LE text (byte count / 2 code units, an
// odd last byte ignored, no terminator needed), picks the preset row it
// selects and fills a complete view block with the image settings.
_VIEW_PARAMS SelectView(const CByteArray& parameterBytes, int width, int height);

}  // namespace renderer
