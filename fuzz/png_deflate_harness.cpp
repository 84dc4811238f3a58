// The PNG's deflate encoder: arbitrary bytes cut into pieces, each piece
// deflated on its own, the pieces joined and inflated by zlib, which must
// give back exactly the input and end exactly where the last piece ends.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/harness.h"
#include "host/output/png_deflate.h"

namespace fuzz {
namespace {

// Reads the header bytes; past the input's end every byte reads as 0, so
// that every input, however short, is a valid cut.
class HeaderReader {
 public:
  HeaderReader(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : (++m_at, 0); }
  std::size_t U16() {
    const std::size_t low = Byte();
    return low | (static_cast<std::size_t>(Byte()) << 8);
  }
  std::size_t Consumed() const { return std::min(m_at, m_size); }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

// Inflates `stream` into at most `expected` + 1 bytes (one more than
// expected shows an overlong result). windowBits as inflateInit2's.
// Returns inflate's last result; *rest gets the input bytes not consumed.
int Inflate(const std::vector<BYTE>& stream, int windowBits, std::size_t expected, std::vector<BYTE>* result,
            std::size_t* rest) {
  z_stream z{};
  FUZZ_CHECK(inflateInit2(&z, windowBits) == Z_OK);
  result->assign(expected + 1, 0);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = result->data();
  z.avail_out = static_cast<uInt>(result->size());
  int rc = Z_OK;
  // Z_SYNC_FLUSH so that a piece that ends as a sync flush gives out all it
  // holds; zlib's inflate returns Z_BUF_ERROR once it can make no progress.
  while (rc == Z_OK) rc = inflate(&z, Z_SYNC_FLUSH);
  result->resize(result->size() - z.avail_out);
  *rest = z.avail_in;
  inflateEnd(&z);
  return rc;
}

bool Same(const std::vector<BYTE>& got, const std::uint8_t* want, std::size_t size) {
  return got.size() == size && (size == 0 || std::memcmp(got.data(), want, size) == 0);
}

}  // namespace

int PngDeflateInput(const std::uint8_t* data, std::size_t size) {
  HeaderReader header(data, size);
  const std::uint8_t mode = header.Byte();
  const bool zlibStream = (mode & 1) != 0;
  const std::size_t pieceCount = static_cast<std::size_t>(header.Byte() % 16) + 1;
  std::vector<std::size_t> cuts;
  for (std::size_t p = 0; p + 1 < pieceCount; ++p) cuts.push_back(header.U16());
  const std::uint8_t* in = data + header.Consumed();
  const std::size_t inSize = size - header.Consumed();

  std::vector<BYTE> joined;
  if (zlibStream) joined = {0x78, 0x01};  // deflate, 32 KiB window, no dictionary, check bits
  std::size_t at = 0;
  for (std::size_t p = 0; p < pieceCount; ++p) {
    const bool last = p + 1 == pieceCount;
    const std::size_t length = last ? inSize - at : std::min(cuts[p], inSize - at);
    std::vector<BYTE> piece;
    host::DeflateRuns(in + at, length, last, &piece);
    FUZZ_CHECK(!piece.empty());
    // A piece refers to nothing before it: a fresh inflater takes it alone.
    // One that does not end the stream ends as a sync flush does, on a
    // byte boundary with the empty stored block's 00 00 FF FF.
    std::vector<BYTE> alone;
    std::size_t rest = 0;
    const int rc = Inflate(piece, -MAX_WBITS, length, &alone, &rest);
    FUZZ_CHECK(Same(alone, in + at, length));
    FUZZ_CHECK(rest == 0);
    if (last) {
      FUZZ_CHECK(rc == Z_STREAM_END);
    } else {
      FUZZ_CHECK(rc == Z_BUF_ERROR);
      FUZZ_CHECK(piece.size() >= 5);
      static constexpr BYTE kSyncTail[4] = {0x00, 0x00, 0xFF, 0xFF};
      FUZZ_CHECK(std::memcmp(piece.data() + piece.size() - 4, kSyncTail, 4) == 0);
    }
    joined.insert(joined.end(), piece.begin(), piece.end());
    at += length;
  }
  FUZZ_CHECK(at == inSize);
  if (zlibStream) {
    const uLong adler = adler32_z(adler32_z(0, nullptr, 0), in, inSize);
    for (int shift = 24; shift >= 0; shift -= 8) joined.push_back(static_cast<BYTE>(adler >> shift));
  }

  // The joined pieces are one stream: all of the input, ended (and, for a
  // zlib stream, its checksum matched) at the last byte.
  std::vector<BYTE> result;
  std::size_t rest = 0;
  const int rc = Inflate(joined, zlibStream ? MAX_WBITS : -MAX_WBITS, inSize, &result, &rest);
  FUZZ_CHECK(rc == Z_STREAM_END);
  FUZZ_CHECK(rest == 0);
  FUZZ_CHECK(Same(result, in, inSize));
  return 0;
}

}  // namespace fuzz
