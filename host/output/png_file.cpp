#include <zlib.h>

#include <cstring>
#include <iterator>

#include "host/output/png_blocks.h"

namespace host {
namespace {

void PutBigEndian32(std::vector<BYTE>* out, uLong v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<BYTE>(v >> shift));
}

// A keyword as the format has it: 1-79 Latin-1 letters, digits, marks and
// single spaces between them (no space first or last).
bool IsKeyword(const std::string& key) {
  if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ') return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c == ' ' && key[i + 1] == ' ') return false;
    if (c != ' ' && !(c > 32 && c <= 126) && c < 161) return false;
  }
  return true;
}

// One chunk: length, name, data, the CRC of name and data.
void PutChunk(std::vector<BYTE>* out, const char (&name)[5], const std::vector<BYTE>& data) {
  PutBigEndian32(out, data.size());
  const std::size_t from = out->size();
  out->insert(out->end(), name, name + 4);
  out->insert(out->end(), data.begin(), data.end());
  PutBigEndian32(out, crc32_z(crc32_z(0, nullptr, 0), out->data() + from, out->size() - from));
}

}  // namespace

bool WritePngHead(int width, int height, const std::vector<PngText>& texts, std::vector<BYTE>* out, std::string* error) {
  if (width < 1 || height < 1) {
    *error = "cannot encode the PNG: an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return false;
  }
  for (const PngText& t : texts)
    if (!IsKeyword(t.key)) {
      *error = "cannot encode the PNG: the text key \"" + t.key + "\" is no PNG keyword";
      return false;
    }
  static constexpr BYTE kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  out->insert(out->end(), std::begin(kSignature), std::end(kSignature));
  std::vector<BYTE> data;
  PutBigEndian32(&data, static_cast<uLong>(width));
  PutBigEndian32(&data, static_cast<uLong>(height));
  // 8 bits a sample, colour type 2 (RGB), deflate, adaptive filtering, not
  // interlaced.
  data.insert(data.end(), {8, 2, 0, 0, 0});
  PutChunk(out, "IHDR", data);
  for (const PngText& t : texts) {
    // Keyword, NUL, not compressed (flag 0, method 0), an empty language
    // tag and translated keyword (each NUL-ended), the UTF-8 text, which
    // ends at a NUL byte if it holds one.
    data.assign(t.key.begin(), t.key.end());
    data.insert(data.end(), {0, 0, 0, 0, 0});
    data.insert(data.end(), t.value.begin(), t.value.begin() + static_cast<std::ptrdiff_t>(std::strlen(t.value.c_str())));
    PutChunk(out, "iTXt", data);
  }
  return true;
}

CFilePieces AssemblePng(const CBlockPlan& plan, int zlibLevel, const std::vector<PngText>& texts,
                       std::vector<EncodedBlock>* blocks, std::string* error) {
  uLong adler = adler32_z(0, nullptr, 0);
  for (const EncodedBlock& b : *blocks) adler = adler32_combine(adler, b.adler, static_cast<z_off_t>(b.rawLength));
  const std::array<BYTE, 2> zlibHeader = ZlibHeader(zlibLevel);
  const BYTE checksum[4] = {static_cast<BYTE>(adler >> 24), static_cast<BYTE>(adler >> 16), static_cast<BYTE>(adler >> 8),
                            static_cast<BYTE>(adler)};

  CFilePieces file;
  std::vector<BYTE> head;
  if (!WritePngHead(plan.width, plan.height, texts, &head, error)) return {};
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
