// The pieces both PNG encoders (EncodePng and CPngStreamEncoder) are made
// of: one block of rows filtered and deflated into its share of the zlib
// stream (CBlockEncoder), many blocks on several threads
// (EncodeBlocksInPlace), and the file joined from the blocks (AssemblePng).
// Internal to host/output.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "host/base/first_error.h"
#include "host/output/file_pieces.h"
#include "host/output/png_output.h"
#include "platform/types.h"

namespace host {

// One block's share of the zlib stream: its raw deflate bytes and the
// Adler-32 and length of the filtered rows it holds.
struct EncodedBlock {
  std::vector<BYTE> deflated;
  uLong adler = 0;
  std::size_t rawLength = 0;
  uLong chunkCrc = 0;  // CRC of "IDAT", the stream's header (first block) and the deflated bytes
};

// The zlib stream's two-byte header. CMF 0x78: deflate with a 32 KiB
// window; FLG makes the pair a multiple of 31 and gives the level class (0
// fastest, 1 fast, 2 default, 3 best).
std::array<BYTE, 2> ZlibHeader(int zlibLevel);

inline constexpr BYTE kIdatName[4] = {'I', 'D', 'A', 'T'};

bool ValidSettings(const PngSettings& settings);

// Whether the filter reads the row above (its block then needs that row).
bool FilterLooksUp(PngFilter filter);

// One encoding thread's reusable state: a raw deflate stream (reset per
// block) and its row buffers. Not shared between threads.
class CBlockEncoder {
 public:
  CBlockEncoder(const PngSettings& settings, int width)
      : m_settings(settings), m_stride(static_cast<std::size_t>(width) * 3), m_width(width) {}
  ~CBlockEncoder();
  CBlockEncoder(const CBlockEncoder&) = delete;
  CBlockEncoder& operator=(const CBlockEncoder&) = delete;

  // `count` rows of colour words from `rows` on; `above` is the row before
  // them, null for the image's first row. `first` and `last` say whether
  // the block begins or ends the stream. False with *error set when zlib
  // fails. The same as Filter, then Compress.
  bool Encode(const DWORD* rows, const DWORD* above, int count, bool first, bool last, EncodedBlock* block,
              std::string* error);
  // The two steps of Encode: Filter reads the rows (and only it: the rows
  // may change once it has returned) into the encoder's filtered block,
  // which Compress then deflates.
  void Filter(const DWORD* rows, const DWORD* above, int count);
  bool Compress(bool first, bool last, EncodedBlock* block, std::string* error);

 private:
  uLong ChunkCrc(bool first, const BYTE* deflated, std::size_t size) const;

  const PngSettings& m_settings;
  const std::size_t m_stride;
  const int m_width;
  z_stream m_stream{};
  bool m_ready = false;
  std::vector<BYTE> m_prev, m_cur, m_filtered, m_out;
};

// Filters and deflates the blocks of `pending` (in that order, taken from a
// shared counter) from the image in place, on up to settings.threads
// threads; the first failure goes to *failure.
void EncodeBlocksInPlace(const DWORD* pixels, const PngSettings& settings, const CBlockPlan& plan, const std::vector<int>& pending,
                         std::vector<EncodedBlock>* blocks, CFirstError* failure);

// Appends the PNG signature, the header chunk (8-bit RGB, not interlaced)
// and one uncompressed iTXt chunk a text, in order, to *out. False (nothing
// appended) with *error set for a size below 1 or a key that is no PNG
// keyword.
bool WritePngHead(int width, int height, const std::vector<PngText>& texts, std::vector<BYTE>* out, std::string* error);

// The file from its encoded blocks: the head (WritePngHead), one IDAT
// chunk per block (the zlib header in front of the first block's bytes, the
// Adler-32 of all filtered rows, combined from the blocks', after the
// last's), and the end chunk. The blocks are moved into the result, not
// copied. Empty with *error set when the head cannot be written.
CFilePieces AssemblePng(const CBlockPlan& plan, int zlibLevel, const std::vector<PngText>& texts,
                        std::vector<EncodedBlock>* blocks, std::string* error);

}  // namespace host
