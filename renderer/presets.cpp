#include "renderer/presets.h"

#include "platform/str_to_int.h"
#include "platform/wide_string.h"

namespace renderer {

const ViewPreset kViewPresets[kPresetCount + 1] = {
    {1000, -1.825, -0.05, 0.1},
    {1800, -0.7717, 0.11653, 0.00002},
    {500, -0.712, -0.274, 0.0015},
    {900, -0.7465, 0.1045, 0.0015},
    {1000, -1.2458, -0.1894, 0.023},
    {600, -0.7525, 0.1875, 0.0415},
    {500, -0.7824, 0.1267, 0.0102},
    {500, -0.3824, -1.2824, 0.7824},
    {50, -2.0, -1.25, 2.5},
};

const ViewPreset& PresetForNumber(int number) {
  const auto index = static_cast<unsigned>(number);
  return kViewPresets[index <= 7u ? index : static_cast<unsigned>(kPresetCount)];
}

_VIEW_PARAMS SelectView(const CByteArray& parameterBytes, int width, int height) {
  const std::u16string text =
      platform::FromUtf16LeBytes(parameterBytes.GetData(), static_cast<std::size_t>(parameterBytes.GetSize()));
  const ViewPreset& row = PresetForNumber(StrToIntW(text));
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
