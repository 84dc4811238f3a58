/*
 * Decodes a PNG held in memory into colour words and text entries, accepting only 8-bit RGB
 * without interlacing. DecodePng owns the buffers and passes them with two callbacks to DecodeRaw,
 * which drives libpng; libpng in turn pulls its input through ReadFromVector. A libpng error
 * leaves by longjmp, which runs no destructors, so the vectors live in DecodePng's frame, outside
 * the jump. The caller's pixels, size and texts are written only after the whole file has been
 * read.
 */
#include <png.h>

#include <cstring>

#include "host/output/png_libpng.h"
#include "host/output/png_output.h"

namespace host {
namespace {

struct ReadSource {
  const std::vector<BYTE>* in;
  std::size_t offset;
};

void ReadFromVector(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<ReadSource*>(png_get_io_ptr(png));
  // The offset never passes the size, so the subtraction cannot wrap; png_error does not return,
  // so the copy stays inside the vector.
  if (source->in->size() - source->offset < length) png_error(png, "file ends early");
  std::memcpy(data, source->in->data() + source->offset, length);
  source->offset += length;
}

struct DecodedRaw {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  std::vector<BYTE>* rgb = nullptr;            // sized by the caller's callback
  void (*size)(DecodedRaw*, png_uint_32, png_uint_32) = nullptr;
  std::vector<PngText>* texts = nullptr;
  void (*addText)(DecodedRaw*, const char*, const char*, std::size_t) = nullptr;
};

int DecodeRaw(ReadSource* source, DecodedRaw* out, PngErrorState* state) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning);
  if (png == nullptr) return 1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return 1;
  }
  // Errors raised below resume here with a nonzero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return 1;
  }
  png_set_read_fn(png, source, ReadFromVector);
  png_read_info(png, info);
  int depth = 0, colour = 0, interlace = 0;
  png_uint_32 w = 0, h = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
  if (depth != 8 || colour != PNG_COLOR_TYPE_RGB || interlace != PNG_INTERLACE_NONE)
    png_error(png, "not an 8-bit RGB non-interlaced image");
  // Must come before the row loop, which writes straight into the buffer sized here.
  out->size(out, w, h);
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, out->rgb->data() + y * stride, nullptr);
  // Reads the chunks behind the image data too, so texts stored there are also found.
  png_read_end(png, info);
  png_textp texts = nullptr;
  const int count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < count; ++i) {
    // libpng keeps the length of an iTXt text in a field of its own.
    const std::size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length : texts[i].text_length;
    out->addText(out, texts[i].key, texts[i].text, length);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}


}  // namespace

bool DecodePng(const std::vector<BYTE>& file, std::vector<DWORD>* pixels, int* width, int* height,
               std::vector<PngText>* texts, std::string* error) {
  std::vector<BYTE> rgb;
  std::vector<PngText> decodedTexts;
  DecodedRaw raw;
  raw.rgb = &rgb;
  raw.texts = &decodedTexts;
  raw.size = [](DecodedRaw* r, png_uint_32 w, png_uint_32 h) {
    r->width = w;
    r->height = h;
    // Widening w first keeps the product out of 32-bit arithmetic.
    r->rgb->assign(static_cast<std::size_t>(w) * h * 3, 0);
  };
  raw.addText = [](DecodedRaw* r, const char* key, const char* text, std::size_t length) {
    r->texts->push_back(PngText{key, std::string(text, length)});
  };
  ReadSource source{&file, 0};
  PngErrorState state;
  if (DecodeRaw(&source, &raw, &state) != 0) {
    *error = std::string("cannot decode the PNG: ") + state.message;
    return false;
  }
  pixels->resize(static_cast<std::size_t>(raw.width) * raw.height);
  // Bytes 0x12, 0x34, 0x56 become 0x00123456.
  for (std::size_t i = 0; i < pixels->size(); ++i)
    (*pixels)[i] = (DWORD{rgb[3 * i]} << 16) | (DWORD{rgb[3 * i + 1]} << 8) | DWORD{rgb[3 * i + 2]};
  *width = static_cast<int>(raw.width);
  *height = static_cast<int>(raw.height);
  if (texts != nullptr) *texts = std::move(decodedTexts);
  return true;
}

}  // namespace host
