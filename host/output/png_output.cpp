#include "host/output/png_output.h"

#include <fcntl.h>
#include <png.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "host/base/first_error.h"

namespace host {
namespace {

// libpng reports errors by longjmp; nothing with a destructor may live in a
// frame that the jump leaves, so the encoder and decoder below keep their
// C++ objects outside the functions that call setjmp.
struct PngErrorState {
  char message[256] = "unknown libpng error";
};

void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

struct WriteSink {
  std::vector<BYTE>* out;
};

void WriteToVector(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<WriteSink*>(png_get_io_ptr(png));
  sink->out->insert(sink->out->end(), data, data + length);
}

void FlushNothing(png_structp) {}

// --- block encoding --------------------------------------------------------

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
std::array<BYTE, 2> ZlibHeader(int zlibLevel) {
  const int levelClass = zlibLevel <= 1 ? 0 : zlibLevel <= 5 ? 1 : zlibLevel == 6 ? 2 : 3;
  std::array<BYTE, 2> header{0x78, static_cast<BYTE>(levelClass << 6)};
  header[1] = static_cast<BYTE>(header[1] + (31 - ((header[0] << 8) + header[1]) % 31) % 31);
  return header;
}

constexpr BYTE kIdatName[4] = {'I', 'D', 'A', 'T'};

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
// block) and its row buffers. Not shared between threads.
class CBlockEncoder {
 public:
  CBlockEncoder(const PngSettings& settings, int width)
      : m_settings(settings), m_stride(static_cast<std::size_t>(width) * 3), m_width(width) {}
  ~CBlockEncoder() {
    if (m_ready) deflateEnd(&m_stream);
  }
  CBlockEncoder(const CBlockEncoder&) = delete;
  CBlockEncoder& operator=(const CBlockEncoder&) = delete;

  // `count` rows of colour words from `rows` on; `above` is the row before
  // them, null for the image's first row. `first` and `last` say whether
  // the block begins or ends the stream. False with *error set when zlib
  // fails.
  bool Encode(const DWORD* rows, const DWORD* above, int count, bool first, bool last, EncodedBlock* block,
              std::string* error) {
    if (!m_ready) {
      // Raw deflate (negative window bits): the zlib header and the checksum
      // are written once for the whole stream, not per block.
      const int rc = deflateInit2(&m_stream, m_settings.zlibLevel, Z_DEFLATED, -15, 8, m_settings.zlibStrategy);
      if (rc != Z_OK) {
        *error = std::string("cannot start the PNG compression: ") + zError(rc);
        return false;
      }
      m_ready = true;
      m_prev.resize(m_stride);
      m_cur.resize(m_stride);
    } else if (deflateReset(&m_stream) != Z_OK) {
      *error = "cannot restart the PNG compression";
      return false;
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
    block->rawLength = m_filtered.size();
    block->adler = adler32_z(adler32_z(0, nullptr, 0), m_filtered.data(), m_filtered.size());

    // deflateBound covers the stored-block worst case; the sync flush adds
    // at most an empty stored block and a few bits on top.
    block->deflated.resize(deflateBound(&m_stream, static_cast<uLong>(m_filtered.size())) + 16);
    m_stream.next_in = m_filtered.data();
    m_stream.avail_in = static_cast<uInt>(m_filtered.size());
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    std::size_t produced = 0;
    for (;;) {
      if (produced == block->deflated.size()) block->deflated.resize(block->deflated.size() * 2);
      m_stream.next_out = block->deflated.data() + produced;
      m_stream.avail_out = static_cast<uInt>(block->deflated.size() - produced);
      const int rc = deflate(&m_stream, flush);
      produced = block->deflated.size() - m_stream.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        *error = std::string("cannot compress the PNG: ") + zError(rc);
        return false;
      }
      // A flush is complete when it has room left over and all input is in.
      if (!last && m_stream.avail_in == 0 && m_stream.avail_out > 0) break;
    }
    block->deflated.resize(produced);
    // The chunk's CRC here, on the encoding thread; the last block's gets
    // the stream's checksum folded in once it is known.
    uLong crc = crc32_z(crc32_z(0, nullptr, 0), kIdatName, sizeof kIdatName);
    if (first) {
      const auto header = ZlibHeader(m_settings.zlibLevel);
      crc = crc32_z(crc, header.data(), header.size());
    }
    block->chunkCrc = crc32_z(crc, block->deflated.data(), block->deflated.size());
    return true;
  }

 private:
  const PngSettings& m_settings;
  const std::size_t m_stride;
  const int m_width;
  z_stream m_stream{};
  bool m_ready = false;
  std::vector<BYTE> m_prev, m_cur, m_filtered;
};

// Whether the filter reads the row above (its block then needs that row).
bool FilterLooksUp(PngFilter filter) { return filter != PngFilter::kNone && filter != PngFilter::kSub; }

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

// Filters and deflates the blocks of `pending` (in that order, taken from a
// shared counter) from the image in place, on up to settings.threads
// threads.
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

// The file from its encoded blocks: the head written by libpng, one IDAT
// chunk per block (the zlib header in front of the first block's bytes, the
// Adler-32 of all filtered rows, combined from the blocks', after the
// last's), and the end chunk. The blocks are moved into the result, not
// copied.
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

bool ValidSettings(const PngSettings& s) {
  return s.zlibLevel >= 0 && s.zlibLevel <= 9 && s.threads >= 1 && s.blockRows >= 1 && static_cast<int>(s.filter) >= 0 &&
         static_cast<int>(s.filter) <= 4;
}

struct ReadSource {
  const std::vector<BYTE>* in;
  std::size_t offset;
};

void ReadFromVector(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<ReadSource*>(png_get_io_ptr(png));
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
  out->size(out, w, h);
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, out->rgb->data() + y * stride, nullptr);
  png_read_end(png, info);
  png_textp texts = nullptr;
  const int count = png_get_text(png, info, &texts, nullptr);
  for (int i = 0; i < count; ++i) {
    const std::size_t length = texts[i].compression >= PNG_ITXT_COMPRESSION_NONE ? texts[i].itxt_length : texts[i].text_length;
    out->addText(out, texts[i].key, texts[i].text, length);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return 0;
}

}  // namespace

CBlockPlan::CBlockPlan(int imageWidth, int imageHeight, int requestedRows) : width(imageWidth), height(imageHeight) {
  // A block's filtered rows and its deflated bytes must fit zlib's 32-bit
  // counts and a chunk's 31-bit length.
  const std::size_t rowBytes = static_cast<std::size_t>(std::max(width, 1)) * 3 + 1;
  rows = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(requestedRows, 1)),
                                                std::max<std::size_t>(1, (std::size_t{1} << 28) / rowBytes)));
  count = height > 0 ? (height + rows - 1) / rows : 0;
}

PngSettings DefaultPngSettings(int threads) {
  return PngSettings{1, Z_RLE, PngFilter::kSub, std::max(threads, 1), kDefaultPngBlockRows};
}

std::vector<BYTE> EncodePng(const DWORD* pixels, int width, int height, const std::vector<PngText>& texts,
                            const PngSettings& settings, std::string* error) {
  if (width < 1 || height < 1 || pixels == nullptr) {
    *error = "cannot encode an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return {};
  }
  if (!ValidSettings(settings)) {
    *error = "cannot encode the PNG: invalid settings";
    return {};
  }
  const CBlockPlan plan(width, height, settings.blockRows);
  std::vector<EncodedBlock> blocks(static_cast<std::size_t>(plan.count));
  std::vector<int> all(static_cast<std::size_t>(plan.count));
  for (int b = 0; b < plan.count; ++b) all[static_cast<std::size_t>(b)] = b;
  CFirstError failure;
  EncodeBlocksInPlace(pixels, settings, plan, all, &blocks, &failure);
  if (failure.Failed()) {
    *error = failure.Get();
    return {};
  }
  return AssemblePng(plan, settings.zlibLevel, texts, &blocks, error).Join();
}

std::vector<BYTE> EncodePng(const std::vector<DWORD>& pixels, int width, int height, const std::vector<PngText>& texts,
                            const PngSettings& settings, std::string* error) {
  if (width < 1 || height < 1 || pixels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    *error = "cannot encode an image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return {};
  }
  return EncodePng(pixels.data(), width, height, texts, settings, error);
}

// --- encoding while the image is painted ------------------------------------

struct CPngStreamEncoder::State {
  enum BlockState : std::uint8_t { kPending, kClaimed, kDone };
  std::mutex mutex;
  bool planned = false;
  CBlockPlan plan{0, 0, 1};
  std::vector<EncodedBlock> blocks;
  std::vector<BlockState> states;
  int done = 0;
  int lowestPending = 0;  // no pending block below this one
  CFirstError failure;
};

CPngStreamEncoder::CPngStreamEncoder(const CHostImage& image, const PngSettings& settings)
    : m_image(image), m_settings(settings), m_state(std::make_unique<State>()) {}

CPngStreamEncoder::~CPngStreamEncoder() = default;

bool CPngStreamEncoder::PlanLocked() {
  State& st = *m_state;
  if (st.planned) return true;
  if (!m_image.Begun() || !ValidSettings(m_settings)) return false;
  st.plan = CBlockPlan(m_image.Width(), m_image.Height(), m_settings.blockRows);
  st.blocks.assign(static_cast<std::size_t>(st.plan.count), EncodedBlock{});
  st.states.assign(static_cast<std::size_t>(st.plan.count), State::kPending);
  st.planned = true;
  return true;
}

void CPngStreamEncoder::EncodePainted(const std::function<bool()>& partsRunning) {
  State& st = *m_state;
  std::unique_ptr<CBlockEncoder> encoder;
  std::vector<DWORD> rows;
  const bool looksUp = FilterLooksUp(m_settings.filter);
  for (;;) {
    if (st.failure.Failed()) return;
    int claimed = -1;
    bool pendingLeft = false;
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      if (!PlanLocked()) return;
      const int width = st.plan.width;
      // The lowest pending block whose rows (and the row above, for the
      // filters that read it) are painted: copied out under the image's
      // lock, so that a late repaint cannot tear the rows being encoded.
      for (int b = st.lowestPending; b < st.plan.count; ++b) {
        if (st.states[static_cast<std::size_t>(b)] != State::kPending) {
          if (b == st.lowestPending) ++st.lowestPending;
          continue;
        }
        pendingLeft = true;
        const int first = st.plan.First(b);
        const int from = looksUp && first > 0 ? first - 1 : first;
        const int count = st.plan.Rows(b) + (first - from);
        if (!m_image.LinesPainted(from, count)) continue;
        rows.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(width));
        if (!m_image.CopyLinesIfPainted(from, count, rows.data())) continue;
        st.states[static_cast<std::size_t>(b)] = State::kClaimed;
        claimed = b;
        break;
      }
    }
    if (claimed < 0) {
      // Nothing ready: wait for the parts still painting, or leave the rest
      // to Finish once no part can paint them any more.
      if (!pendingLeft || !partsRunning()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    std::string why;
    try {
      const CBlockPlan& plan = st.plan;
      if (!encoder) encoder = std::make_unique<CBlockEncoder>(m_settings, plan.width);
      const int first = plan.First(claimed);
      const bool withAbove = looksUp && first > 0;
      const DWORD* blockRows = rows.data() + (withAbove ? plan.width : 0);
      EncodedBlock block;
      if (encoder->Encode(blockRows, withAbove ? rows.data() : nullptr, plan.Rows(claimed), claimed == 0, claimed == plan.count - 1,
                          &block, &why)) {
        std::lock_guard<std::mutex> lock(st.mutex);
        st.blocks[static_cast<std::size_t>(claimed)] = std::move(block);
        st.states[static_cast<std::size_t>(claimed)] = State::kDone;
        ++st.done;
        continue;
      }
    } catch (const std::bad_alloc&) {
      why = "cannot compress the PNG: out of memory";
    }
    st.failure.Set(why);
    return;
  }
}

CFilePieces CPngStreamEncoder::Finish(const std::vector<PngText>& texts, std::string* error) {
  State& st = *m_state;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!ValidSettings(m_settings)) {
      *error = "cannot encode the PNG: invalid settings";
      return {};
    }
    if (!PlanLocked()) {
      *error = "cannot encode an image that was never begun";
      return {};
    }
  }
  if (st.failure.Failed()) {
    *error = st.failure.Get();
    return {};
  }
  // The run is over: no line is painted any more.
  const bool repainted = m_image.Repaints() > 0;
  m_image.ReadPixels([&](const DWORD* pixels) {
    // Blocks encoded before a line of theirs was painted again are stale:
    // with any repaint the whole image is encoded afresh.
    std::vector<int> pending;
    for (int b = 0; b < st.plan.count; ++b)
      if (repainted || st.states[static_cast<std::size_t>(b)] != State::kDone) pending.push_back(b);
    m_encodedBeforeFinish = st.plan.count - static_cast<int>(pending.size());
    EncodeBlocksInPlace(pixels, m_settings, st.plan, pending, &st.blocks, &st.failure);
  });
  if (st.failure.Failed()) {
    *error = st.failure.Get();
    return {};
  }
  return AssemblePng(st.plan, m_settings.zlibLevel, texts, &st.blocks, error);
}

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
  for (std::size_t i = 0; i < pixels->size(); ++i)
    (*pixels)[i] = (DWORD{rgb[3 * i]} << 16) | (DWORD{rgb[3 * i + 1]} << 8) | DWORD{rgb[3 * i + 2]};
  *width = static_cast<int>(raw.width);
  *height = static_cast<int>(raw.height);
  if (texts != nullptr) *texts = std::move(decodedTexts);
  return true;
}

std::unique_ptr<CImageEncoder> MakePngEncoder(const CHostImage& image, int threads) {
  return std::make_unique<CPngStreamEncoder>(image, DefaultPngSettings(threads));
}

}  // namespace host
