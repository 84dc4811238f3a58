/*
 * Builds a run's view block: the decoded parameter text picks a preset row for origin, extent and
 * iteration limit, and the caller supplies the image size.
 */
#include "renderer/presets.h"

#include "platform/wide_string.h"

namespace renderer {

_VIEW_PARAMS SelectView(const CByteArray& parameterBytes, int width, int height) {
  const std::u16string text =
      platform::FromUtf16LeBytes(parameterBytes.GetData(), static_cast<std::size_t>(parameterBytes.GetSize()));
  const ViewPreset& row = kViewPresets[PresetRowForText(text)];
  // Value-initialised, so fields not assigned below are not left indeterminate.
  _VIEW_PARAMS view{};
  view.dOriginX = row.dOriginX;
  view.dOriginY = row.dOriginY;
  view.dExtent = row.dExtent;
  view.nMaxIter = row.nMaxIter;
  view.nHeight = height;
  view.nWidth = width;
  return view;
}

}  // namespace renderer
