#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <iterator>

#include "host/output/png_blocks.h"
#include "host/output/png_libpng.h"

namespace host {
namespace {

struct WriteSink {
  std::vector<BYTE>* out;
};

void WriteToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<WriteSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

// Writes signature, header and texts through libpng. Returns 0 on success;
// on failure the message is in state.
int WritePngHead(int width, int height, png_text* texts, int textCount, WriteSink* sink, PngErrorState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, OnPngError, OnPngWarning);
  if (png == nullptr) return 1;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return 1;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return 1;
  }
  png_set_write_fn(png, sink, WriteToVector, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (textCount > 0) png_set_text(png, info, texts, textCount);
  png_write_info(png, info);
  png_destroy_write_struct(&png, &info);
  return 0;
}

void PutBigEndian32(std::vector<BYTE>* out, uLong v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<BYTE>(v >> shift));
}

}  // namespace

CFilePieces AssemblePng(const CBlockPlan& plan, int zlibLevel, const std::vector<PngText>& texts,
                       std::vector<EncodedBlock>* blocks, std::string* error) {
  uLong adler = adler32_z(0, nullptr, 0);
  for (const EncodedBlock& b : *blocks) adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.rawLength));
  const std::array<BYTE, 2> zlibHeader = ZlibHeader(zlibLevel);
  const BYTE checksum[4] = {static_cast<BYTE>(adler >> 24), static_cast<BYTE>(adler >> 16), static_cast<BYTE>(adler >> 8),
                            static_cast<BYTE>(adler)};

  std::vector<png_text> chunks(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    chunks[i] = png_text{};
    chunks[i].compression = PNG_ITXT_COMPRESSION_NONE;
    chunks[i].key = const_cast<char*>(texts[i].key.c_str());
    chunks[i].text = const_cast<char*>(texts[i].value.c_str());
    chunks[i].itxt_length = texts[i].value.size();
    chunks[i].lang = const_cast<char*>("");
    chunks[i].lang_key = const_cast<char*>("");
  }
  CFilePieces file;
  std::vector<BYTE> head;
  WriteSink sink{&head};
  PngErrorState state;
  if (WritePngHead(plan.width, plan.height, chunks.data(), static_cast<int>(chunks.size()), &sink, &state) != 0) {
    *error = std::string("cannot encode the PNG: ") + state.message;
    return {};
  }
  file.Add(std::move(head));
  for (std::size_t i = 0; i < blocks->size(); ++i) {
    EncodedBlock& b = (*blocks)[i];
    const bool first = i == 0;
    const bool last = i + 1 == blocks->size();
    std::vector<BYTE> prefix;
    prefix.reserve(10);  // length, name, zlib header
    PutBigEndian32(&prefix, b.deflated.size() + (first ? 2 : 0) + (last ? 4 : 0));
    prefix.insert(prefix.end(), std::begin(kIdatName), std::end(kIdatName));
    if (first) prefix.insert(prefix.end(), zlibHeader.begin(), zlibHeader.end());
    std::vector<BYTE> suffix;
    uLong crc = b.chunkCrc;
    if (last) {
      suffix.insert(suffix.end(), std::begin(checksum), std::end(checksum));
      crc = crc32_combine(crc, crc32_z(crc32_z(0, nullptr, 0), checksum, sizeof checksum), sizeof checksum);
    }
    PutBigEndian32(&suffix, crc);
    file.Add(std::move(prefix));
    file.Add(std::move(b.deflated));
    file.Add(std::move(suffix));
  }
  file.Add({0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
  return file;
}

}  // namespace host
