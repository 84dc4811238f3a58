#include "host/output/png_blocks.h"

#include "host/output/png_deflate.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

namespace host {
namespace {

BYTE PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<BYTE>(a);
  if (pb <= pc) return static_cast<BYTE>(b);
  return static_cast<BYTE>(c);
}

void RowToRgb(const DWORD* words, int width, BYTE* rgb) {
  for (int x = 0; x < width; ++x) {
    const DWORD w = words[x];
    rgb[3 * x] = static_cast<BYTE>(w >> 16);
    rgb[3 * x + 1] = static_cast<BYTE>(w >> 8);
    rgb[3 * x + 2] = static_cast<BYTE>(w);
  }
}

// Writes the filter type byte and the filtered row (3 bytes a pixel, the
// left neighbour 3 bytes back) to out; prev is the row above, all zero for
// row 0.
void FilterRow(PngFilter filter, const BYTE* cur, const BYTE* prev, std::size_t stride, BYTE* out) {
  out[0] = static_cast<BYTE>(filter);
  BYTE* o = out + 1;
  constexpr std::size_t kBpp = 3;
  switch (filter) {
    case PngFilter::kNone:
      std::memcpy(o, cur, stride);
      return;
    case PngFilter::kSub:
      for (std::size_t i = 0; i < kBpp; ++i) o[i] = cur[i];
      for (std::size_t i = kBpp; i < stride; ++i) o[i] = static_cast<BYTE>(cur[i] - cur[i - kBpp]);
      return;
    case PngFilter::kUp:
      for (std::size_t i = 0; i < stride; ++i) o[i] = static_cast<BYTE>(cur[i] - prev[i]);
      return;
    case PngFilter::kAverage:
      for (std::size_t i = 0; i < kBpp; ++i) o[i] = static_cast<BYTE>(cur[i] - (prev[i] >> 1));
      for (std::size_t i = kBpp; i < stride; ++i) o[i] = static_cast<BYTE>(cur[i] - ((cur[i - kBpp] + prev[i]) >> 1));
      return;
    case PngFilter::kPaeth:
      for (std::size_t i = 0; i < kBpp; ++i) o[i] = static_cast<BYTE>(cur[i] - PaethPredictor(0, prev[i], 0));
      for (std::size_t i = kBpp; i < stride; ++i)
        o[i] = static_cast<BYTE>(cur[i] - PaethPredictor(cur[i - kBpp], prev[i], prev[i - kBpp]));
      return;
  }
}

// One encoding thread's reusable state: a raw deflate stream (reset per

// Runs work() on the calling thread and on up to threads - 1 more; returns
// when all have returned. Threads that cannot be started are done without.
template <typename Work>
void OnThreads(int threads, Work work) {
  std::vector<std::thread> helpers;
  for (int i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : helpers) t.join();
}

}  // namespace

std::array<BYTE, 2> ZlibHeader(int zlibLevel) {
  const int levelClass = zlibLevel <= 1 ? 0 : zlibLevel <= 5 ? 1 : zlibLevel == 6 ? 2 : 3;
  std::array<BYTE, 2> header{0x78, static_cast<BYTE>(levelClass << 6)};
  header[1] = static_cast<BYTE>(header[1] + (31 - ((header[0] << 8) + header[1]) % 31) % 31);
  return header;
}

bool ValidSettings(const PngSettings& s) {
  return s.zlibLevel >= 0 && s.zlibLevel <= 9 && s.threads >= 1 && s.blockRows >= 1 && static_cast<int>(s.filter) >= 0 &&
         static_cast<int>(s.filter) <= 4;
}

bool FilterLooksUp(PngFilter filter) { return filter != PngFilter::kNone && filter != PngFilter::kSub; }

CBlockEncoder::~CBlockEncoder() {
  if (m_ready) deflateEnd(&m_stream);
}

// The chunk's CRC here, on the encoding thread; the last block's gets the
// stream's checksum folded in once it is known.
uLong CBlockEncoder::ChunkCrc(bool first, const BYTE* deflated, std::size_t size) const {
  uLong crc = crc32_z(crc32_z(0, nullptr, 0), kIdatName, sizeof kIdatName);
  if (first) {
    const auto header = ZlibHeader(m_settings.zlibLevel);
    crc = crc32_z(crc, header.data(), header.size());
  }
  return crc32_z(crc, deflated, size);
}

bool CBlockEncoder::Encode(const DWORD* rows, const DWORD* above, int count, bool first, bool last, EncodedBlock* block,
                           std::string* error) {
  Filter(rows, above, count);
  return Compress(first, last, block, error);
}

void CBlockEncoder::Filter(const DWORD* rows, const DWORD* above, int count) {
  if (m_prev.size() != m_stride) {
    m_prev.resize(m_stride);
    m_cur.resize(m_stride);
  }
  const std::size_t rowBytes = m_stride + 1;
  m_filtered.resize(rowBytes * static_cast<std::size_t>(count));
  if (above == nullptr)
    std::fill(m_prev.begin(), m_prev.end(), BYTE{0});
  else
    RowToRgb(above, m_width, m_prev.data());
  for (int r = 0; r < count; ++r) {
    RowToRgb(rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(m_width), m_width, m_cur.data());
    FilterRow(m_settings.filter, m_cur.data(), m_prev.data(), m_stride, m_filtered.data() + rowBytes * static_cast<std::size_t>(r));
    m_prev.swap(m_cur);
  }
}

bool CBlockEncoder::Compress(bool first, bool last, EncodedBlock* block, std::string* error) {
  const bool ownRuns = m_settings.zlibStrategy == kPngRunsDeflate;
  if (!ownRuns && !m_ready) {
    // Raw deflate (negative window bits): the zlib header and the checksum
    // are written once for the whole stream, not per block.
    const int rc = deflateInit2(&m_stream, m_settings.zlibLevel, Z_DEFLATED, -15, 8, m_settings.zlibStrategy);
    if (rc != Z_OK) {
      *error = std::string("cannot start the PNG compression: ") + zError(rc);
      return false;
    }
    m_ready = true;
  } else if (!ownRuns && deflateReset(&m_stream) != Z_OK) {
    *error = "cannot restart the PNG compression";
    return false;
  }
  block->rawLength = m_filtered.size();
  block->adler = adler32_z(adler32_z(0, nullptr, 0), m_filtered.data(), m_filtered.size());

  if (ownRuns) {
    block->deflated.clear();
    DeflateRuns(m_filtered.data(), m_filtered.size(), last, &block->deflated);
    block->chunkCrc = ChunkCrc(first, block->deflated.data(), block->deflated.size());
    return true;
  }
  // Deflated into the thread's own buffer, reused from block to block (a
  // fresh one a block cost a zero fill and page faults of its whole bound),
  // then copied out at its size. deflateBound covers the stored-block worst
  // case; the sync flush adds at most an empty stored block and a few bits
  // on top.
  const std::size_t bound = deflateBound(&m_stream, static_cast<uLong>(m_filtered.size())) + 16;
  if (m_out.size() < bound) m_out.resize(bound);
  m_stream.next_in = m_filtered.data();
  m_stream.avail_in = static_cast<uInt>(m_filtered.size());
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  std::size_t produced = 0;
  for (;;) {
    if (produced == m_out.size()) m_out.resize(m_out.size() * 2);
    m_stream.next_out = m_out.data() + produced;
    m_stream.avail_out = static_cast<uInt>(m_out.size() - produced);
    const int rc = deflate(&m_stream, flush);
    produced = m_out.size() - m_stream.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      *error = std::string("cannot compress the PNG: ") + zError(rc);
      return false;
    }
    // A flush is complete when it has room left over and all input is in.
    if (!last && m_stream.avail_in == 0 && m_stream.avail_out > 0) break;
  }
  block->chunkCrc = ChunkCrc(first, m_out.data(), produced);
  block->deflated.assign(m_out.begin(), m_out.begin() + static_cast<std::ptrdiff_t>(produced));
  return true;
}

void EncodeBlocksInPlace(const DWORD* pixels, const PngSettings& settings, const CBlockPlan& plan, const std::vector<int>& pending,
                         std::vector<EncodedBlock>* blocks, CFirstError* failure) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::string why;
    try {
      CBlockEncoder encoder(settings, plan.width);
      while (!failure->Failed()) {
        const std::size_t i = next.fetch_add(1);
        if (i >= pending.size()) break;
        const int b = pending[i];
        const std::size_t first = static_cast<std::size_t>(plan.First(b));
        const DWORD* rows = pixels + first * static_cast<std::size_t>(plan.width);
        if (!encoder.Encode(rows, first == 0 ? nullptr : rows - plan.width, plan.Rows(b), b == 0, b == plan.count - 1,
                            &(*blocks)[static_cast<std::size_t>(b)], &why))
          break;
      }
    } catch (const std::bad_alloc&) {
      why = "cannot compress the PNG: out of memory";
    }
    if (!why.empty()) failure->Set(why);
  };
  OnThreads(std::min<int>(settings.threads, static_cast<int>(pending.size())), work);
}

}  // namespace host
