// png_same_pixels A.png B.png: exit 0 when both files decode to the same
// size and the same pixels (text chunks may differ: they name the mode),
// 1 when they differ (the first differing pixel is named), 2 when a file
// cannot be read or decoded. Used by the scripts that compare a render on
// another path with the local render.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/output/png_output.h"

namespace {

bool Load(const char* path, std::vector<DWORD>* pixels, int* width, int* height) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "png_same_pixels: cannot open %s\n", path);
    return false;
  }
  const std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<host::PngText> texts;
  std::string error;
  if (!host::DecodePng(bytes, pixels, width, height, &texts, &error)) {
    std::fprintf(stderr, "png_same_pixels: %s: %s\n", path, error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: png_same_pixels A.png B.png\n");
    return 2;
  }
  std::vector<DWORD> a, b;
  int wa = 0, ha = 0, wb = 0, hb = 0;
  if (!Load(argv[1], &a, &wa, &ha) || !Load(argv[2], &b, &wb, &hb)) return 2;
  if (wa != wb || ha != hb) {
    std::fprintf(stderr, "png_same_pixels: %dx%d against %dx%d\n", wa, ha, wb, hb);
    return 1;
  }
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) {
      std::fprintf(stderr, "png_same_pixels: pixel (%zu, %zu) differs: %06x against %06x\n", i % static_cast<std::size_t>(wa),
                   i / static_cast<std::size_t>(wa), a[i], b[i]);
      return 1;
    }
  return 0;
}
