// PNG encoding of the host's image and the file it goes to.
//
// EncodePng: 8-bit RGB, pixel (R, G, B) = bits 16-23, 8-15, 0-7 of the
// colour word; the texts go into uncompressed iTXt chunks (UTF-8) before the
// image data. The image must be encoded and written in less time than it
// takes to render on all cores, so the encoding is split: the rows are cut
// into blocks of `blockRows` rows, and several threads each filter a block
// and deflate it as a raw deflate stream of its own. Every block but the
// last ends in a sync flush (an empty stored block, so the next block starts
// on a byte boundary), the last in the final block; joined in row order
// behind the two-byte zlib header and followed by the Adler-32 of all the
// filtered rows (combined from the blocks' own), they form the one zlib
// stream of the PNG, written as one IDAT chunk per block (its CRC computed
// on the block's thread) after the signature, the header and the texts,
// and followed by the end chunk. A block refers to
// nothing before it, so a block costs only its flush marker and a fresh
// Huffman table in size; the pixels are the same for every block size and
// thread count.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/base/image.h"
#include "host/output/image_encoder.h"
#include "platform/types.h"

namespace host {

// A PNG text: key 1-79 Latin-1 letters, digits and spaces; value UTF-8.
using PngText = ImageText;

// The PNG row filter, one for every row (filter type byte 0..4).
enum class PngFilter { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

struct PngSettings {
  int zlibLevel;      // 0..9
  int zlibStrategy;   // Z_DEFAULT_STRATEGY, Z_FILTERED, Z_RLE, ..., or kPngRunsDeflate
  PngFilter filter;
  int threads;        // threads that filter and deflate, the caller's included; at least 1
  int blockRows;      // rows per independently deflated block; at least 1
};

// zlibStrategy: not zlib's deflate but the host's own run-length one
// (host/output/png_deflate.h), which finds the same matches as Z_RLE in a
// third of the time; zlibLevel then only names the level class in the zlib
// header.
inline constexpr int kPngRunsDeflate = -1;

// Rows per block by default: 10 (75 blocks for a 750-line image, five per
// thread on 15 threads, so that no thread waits long for the last one).
inline constexpr int kDefaultPngBlockRows = 10;

// The host's run-length deflate (level class 1), Sub filter, on `threads`
// threads. Measured on 1250 x 750 images of the presets: see
// docs/performance.md (PNG encoding) for the table of levels, strategies,
// filters and block sizes that led to this choice.
PngSettings DefaultPngSettings(int threads = 1);

// The encoded file, or an empty vector with *error set. `pixels` holds
// width x height colour words, line after line, and is only read.
std::vector<BYTE> EncodePng(const DWORD* pixels, int width, int height, const std::vector<PngText>& texts,
                            const PngSettings& settings, std::string* error);
std::vector<BYTE> EncodePng(const std::vector<DWORD>& pixels, int width, int height, const std::vector<PngText>& texts,
                            const PngSettings& settings, std::string* error);

// How an image's rows are cut into blocks: `count` blocks of `rows` rows,
// the last one shorter when the height is not a multiple. The rows asked
// for are lowered, if need be, so that a block's bytes fit zlib's counts.
struct CBlockPlan {
  CBlockPlan(int width, int height, int requestedRows);
  int First(int block) const { return block * rows; }
  int Rows(int block) const { return block + 1 < count ? rows : height - block * rows; }
  int width;
  int height;
  int rows = 1;
  int count = 0;
};

// Encodes an image while a run paints it. Threads that have nothing else to
// do call EncodePainted, which encodes the blocks whose rows are all painted (lowest
// first) and returns when none is left or none can become ready because no
// part is running any more. Finish, once the run is over, encodes the blocks
// still missing on settings.threads threads and joins the file; if any line
// was painted twice, every block is encoded afresh from the final image.
// The file is the same as EncodePng's for the final image. EncodePainted may
// run on any number of threads at once; Finish runs alone, after every call
// of it has
// returned.
class CPngStreamEncoder final : public CImageEncoder {
 public:
  CPngStreamEncoder(const CHostImage& image, const PngSettings& settings);
  ~CPngStreamEncoder();
  CPngStreamEncoder(const CPngStreamEncoder&) = delete;
  CPngStreamEncoder& operator=(const CPngStreamEncoder&) = delete;

  // partsRunning: whether some part may still paint lines.
  void EncodePainted(const std::function<bool()>& partsRunning) override;
  // The encoded file, or nothing (Empty) with *error set.
  CFilePieces Finish(const std::vector<ImageText>& texts, std::string* error) override;
  // After Finish: the blocks EncodePainted had encoded, of all.
  int BlocksEncodedWhilePainting() const { return m_encodedBeforeFinish; }

 private:
  struct State;

  const CHostImage& m_image;
  const PngSettings m_settings;
  std::unique_ptr<State> m_state;
  int m_encodedBeforeFinish = 0;
};

// Decodes an 8-bit RGB PNG back into colour words and its texts; for tests
// and tools. False with *error set on anything else.
bool DecodePng(const std::vector<BYTE>& file, std::vector<DWORD>* pixels, int* width, int* height,
               std::vector<PngText>* texts, std::string* error);

// The PNG encoder of `image` with the default settings on `threads` threads.
std::unique_ptr<CImageEncoder> MakePngEncoder(const CHostImage& image, int threads);

}  // namespace host
