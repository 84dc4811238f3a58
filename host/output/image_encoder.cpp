/*
 * Picks an image format by comparing the path's extension with the names in a table, whose first
 * entry also serves when nothing matches.
 */
#include "host/output/image_encoder.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include "host/output/png_output.h"

namespace host {
namespace {

// The first is the default.
const ImageFormat kImageFormats[] = {
    {"png", MakePngEncoder},
};

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char from
           // a UTF-8 path can hold.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

const ImageFormat& ImageFormatFor(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  // In "out.d/picture" the last dot belongs to the folder, so the name has no extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string_view extension = std::string_view(path).substr(dot + 1);
    for (const ImageFormat& format : kImageFormats)
      if (SameLetters(extension, format.name)) return format;
  }
  return kImageFormats[0];
}

}  // namespace host
