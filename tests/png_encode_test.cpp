// The block-parallel PNG encoder: whatever the block size, thread count,
// filter and compression setting, the file decodes (libpng) to the image's
// pixels, its zlib stream inflates with a correct Adler-32, it has one IDAT
// chunk per block, and the bytes do not depend on the thread count. The
// encoder that works while the image is painted gives the same file.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/base/image.h"
#include "host/output/png_blocks.h"
#include "host/output/png_deflate.h"
#include "host/output/png_output.h"

namespace host {
namespace {

// Flat areas, gradients, a sharp edge and noise: every filter and both
// long and short runs get exercised. Bits 24-31 stay zero.
std::vector<DWORD> TestImage(int width, int height) {
  // The fixed seed gives the same noise on each run, so two calls with the same size return equal
  // images. The column bands come from integer division: at width 97 they start at 0, 24, 48 and
  // 72. At width 1 the three bounds are 0, so the single column is noise.
  std::mt19937 random(12345);
  std::vector<DWORD> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      DWORD w = 0;
      if (x < width / 4)
        w = 0x00203040;
      else if (x < width / 2)
        w = (static_cast<DWORD>(x * 7 & 0xFF) << 16) | (static_cast<DWORD>(y * 3 & 0xFF) << 8) | static_cast<DWORD>((x + y) & 0xFF);
      else if (x < 3 * width / 4)
        w = ((x / 3 + y / 5) % 2 == 0) ? 0x00FFFFFF : 0x00000000;
      else
        w = random() & 0x00FFFFFF;
      pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] = w;
    }
  }
  return pixels;
}

// PNG stores chunk lengths and CRCs with the high byte first. Widening to DWORD before the shift
// matters: a BYTE would promote to int, and a high byte of 0x80 or more would shift into the sign
// bit.
DWORD BigEndian32(const BYTE* p) {
  return (DWORD{p[0]} << 24) | (DWORD{p[1]} << 16) | (DWORD{p[2]} << 8) | DWORD{p[3]};
}

// What ReadChunks found, with the names in file order, so that front() and back() can be held to
// IHDR and IEND.
struct Chunks {
  std::vector<std::string> names;
  std::vector<BYTE> idat;  // the IDAT payloads joined: the zlib stream
  bool crcsGood = true;
};

// Walks the chunks after the 8-byte signature. A chunk is 4 bytes of length, 4 of name, the
// payload and 4 of CRC, so it takes 12 + length bytes.
Chunks ReadChunks(const std::vector<BYTE>& png) {
  Chunks c;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    const DWORD length = BigEndian32(&png[at]);
    // A chunk that claims more bytes than remain ends the walk unlisted. A truncated file
    // therefore shows up as a last name other than IEND.
    if (at + 12 + length > png.size()) break;
    const std::string name(reinterpret_cast<const char*>(&png[at + 4]), 4);
    // The CRC covers the name and the payload but not the length field, hence the start at at + 4
    // and the size length + 4.
    const uLong crc = crc32(crc32(0, nullptr, 0), &png[at + 4], length + 4);
    if (crc != BigEndian32(&png[at + 8 + length])) c.crcsGood = false;
    c.names.push_back(name);
    if (name == "IDAT") c.idat.insert(c.idat.end(), png.begin() + static_cast<long>(at + 8), png.begin() + static_cast<long>(at + 8 + length));
    at += 12 + length;
  }
  return c;
}

int Count(const std::vector<std::string>& names, const std::string& name) {
  int n = 0;
  for (const auto& s : names) n += s == name;
  return n;
}

// Checks a file from both sides: DecodePng has to return the pixels, and the chunk walk then shows
// the block structure, which a decoder hides.
TEST(PngEncodeTest, BlocksAndThreadsGiveTheImageBack) {
  struct Case {
    const char* name;
    int width, height;
    PngSettings settings;
  };
  // Both sizes leave a short last block for most block heights: 61 rows in blocks of 7 make eight
  // full blocks and one of 5 rows.
  const int w = 97, h = 61;
  // The settings are, in order, compression level, zlib strategy or kPngRunsDeflate, filter,
  // threads and rows per block.
  const Case cases[] = {
      {"one thread, one block", w, h, {1, Z_RLE, PngFilter::kSub, 1, h}},
      {"one thread, many blocks", w, h, {1, Z_RLE, PngFilter::kSub, 1, 7}},
      {"blocks of one row", w, h, {1, Z_RLE, PngFilter::kSub, 4, 1}},
      {"more threads than blocks", w, h, {1, Z_RLE, PngFilter::kSub, 16, 25}},
      {"block rows above the height", w, h, {1, Z_RLE, PngFilter::kSub, 3, 1000}},
      {"no filter, stored", w, h, {0, Z_DEFAULT_STRATEGY, PngFilter::kNone, 3, 10}},
      {"up", w, h, {1, Z_RLE, PngFilter::kUp, 3, 10}},
      {"average", w, h, {1, Z_DEFAULT_STRATEGY, PngFilter::kAverage, 3, 10}},
      {"paeth, level 9", w, h, {9, Z_DEFAULT_STRATEGY, PngFilter::kPaeth, 3, 10}},
      {"huffman only", w, h, {6, Z_HUFFMAN_ONLY, PngFilter::kSub, 5, 4}},
      {"one pixel", 1, 1, {1, Z_RLE, PngFilter::kSub, 4, 10}},
      {"one column", 1, 40, {1, Z_RLE, PngFilter::kPaeth, 4, 3}},
      {"one row", 300, 1, {1, Z_RLE, PngFilter::kUp, 4, 10}},
      {"own deflate, one block", w, h, {1, kPngRunsDeflate, PngFilter::kSub, 1, h}},
      {"own deflate, many blocks", w, h, {1, kPngRunsDeflate, PngFilter::kSub, 3, 7}},
      {"own deflate, blocks of one row", w, h, {1, kPngRunsDeflate, PngFilter::kNone, 4, 1}},
      {"own deflate, paeth", w, h, {1, kPngRunsDeflate, PngFilter::kPaeth, 3, 10}},
      {"own deflate, one pixel", 1, 1, {1, kPngRunsDeflate, PngFilter::kSub, 4, 10}},
  };
  for (const Case& c : cases) {
    const auto pixels = TestImage(c.width, c.height);
    std::string error;
    const auto png = EncodePng(pixels, c.width, c.height, {{"Mode", "test"}}, c.settings, &error);
    // An assertion, not an expectation, because the steps below index into the file.
    ASSERT_FALSE(png.empty()) << c.name << ": " << error;

    std::vector<DWORD> back;
    int bw = 0, bh = 0;
    std::vector<PngText> texts;
    ASSERT_TRUE(DecodePng(png, &back, &bw, &bh, &texts, &error)) << c.name << ": " << error;
    EXPECT_EQ(bw, c.width) << c.name;
    EXPECT_EQ(bh, c.height) << c.name;
    // This can hold only because TestImage leaves bits 24-31 zero: the file carries three bytes
    // per pixel.
    EXPECT_TRUE(back == pixels) << c.name;
    ASSERT_EQ(texts.size(), 1u) << c.name;

    // The joined IDAT data is one zlib stream whose checksum matches.
    const Chunks chunks = ReadChunks(png);
    EXPECT_TRUE(chunks.crcsGood) << c.name;
    // Rounds up, as the last block may be short: 61 rows in blocks of 7 give (61 + 6) / 7 = 9, and
    // in blocks of 1000 give 1060 / 1000 = 1.
    const int blocks = (c.height + c.settings.blockRows - 1) / c.settings.blockRows;
    EXPECT_EQ(Count(chunks.names, "IDAT"), blocks) << c.name;
    EXPECT_EQ(chunks.names.front(), "IHDR") << c.name;
    EXPECT_EQ(chunks.names.back(), "IEND") << c.name;
    // Two header bytes and the four of the Adler-32 are the least a zlib stream can have around
    // its data. The next check reads the first two.
    ASSERT_GE(chunks.idat.size(), 6u) << c.name;
    // A zlib header read as a big-endian 16-bit number is a multiple of 31; 0x7801, for example,
    // is 30721 = 31 * 991.
    EXPECT_EQ(((chunks.idat[0] << 8) | chunks.idat[1]) % 31, 0) << c.name;
    // A row is one filter byte and three bytes per pixel: at width 97 that is 292 bytes, and 61
    // rows make 17812.
    const std::size_t rawSize = static_cast<std::size_t>(c.height) * (static_cast<std::size_t>(c.width) * 3 + 1);
    // With one spare byte, a stream that holds one byte too many still inflates and is caught by
    // the length check.
    std::vector<BYTE> raw(rawSize + 1);
    uLongf rawLength = static_cast<uLongf>(raw.size());
    // uncompress also compares the Adler-32 at the end of the stream and returns an error if it
    // does not match, so Z_OK covers the checksum joined from the blocks.
    EXPECT_EQ(uncompress(raw.data(), &rawLength, chunks.idat.data(), static_cast<uLong>(chunks.idat.size())), Z_OK) << c.name;
    EXPECT_EQ(rawLength, rawSize) << c.name;
    // The filter byte leads each row, so row 2 of a 97-pixel image has it at 2 * 292 = 584. It
    // must equal the setting in the first row of a block too, and the enum's values must be PNG's
    // filter numbers.
    for (int y = 0; y < c.height; ++y)
      EXPECT_EQ(raw[static_cast<std::size_t>(y) * (static_cast<std::size_t>(c.width) * 3 + 1)], static_cast<BYTE>(c.settings.filter))
          << c.name << ", row " << y;
  }
}

// The run-length deflate's pieces, joined, inflate to the input: runs
// around the match limits, no runs at all, every byte value, noise, and
// frequencies skewed so that the optimal code is deeper than the format's
// 15 bits; cut into pieces anywhere, empty ones too.
TEST(PngDeflateTest, PiecesJoinIntoOneStreamOfTheInput) {
  const auto repeat = [](std::vector<BYTE> v, int times) {
    std::vector<BYTE> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  const auto run = [](BYTE b, std::size_t n) { return std::vector<BYTE>(n, b); };
  const auto join = [](std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<BYTE> everyValue(256);
  for (int i = 0; i < 256; ++i) everyValue[static_cast<std::size_t>(i)] = static_cast<BYTE>(i);
  // Runs of every length from 1 to 24, of alternating values: each byte
  // of an eight-byte word ends a run somewhere.
  std::vector<BYTE> everyLength;
  // The lengths add up to 300 bytes. Neighbouring runs differ in value, so they do not merge into
  // longer ones.
  for (std::size_t n = 1; n <= 24; ++n) everyLength.insert(everyLength.end(), n, static_cast<BYTE>(n % 2 == 0 ? 0xAA : 0x55));
  std::mt19937 random(7);
  std::vector<BYTE> noise(100000);
  for (BYTE& b : noise) b = static_cast<BYTE>(random());
  // Symbols 1 and 2 once, symbol k (3..19) 2^(k-2) times, never twice in a
  // row (a run would be a match): the Huffman code of those frequencies is
  // 18 deep.
  std::vector<BYTE> skewed;
  {
    // Index k counts how often symbol k is still to be placed. Entry 0 stays 0 and stands for "no
    // symbol" in the search below.
    std::vector<long> left(20);
    left[1] = left[2] = 1;
    // Symbol 3 gets 2 and symbol 19 gets 2^17 = 131072. With the two single symbols the sum is
    // 2^18, so symbol 19 makes up exactly half.
    for (int k = 3; k <= 19; ++k) left[static_cast<std::size_t>(k)] = 1L << (k - 2);
    // The most frequent symbol left that is not the last one: none has more
    // than all the others together, so all of them fit.
    for (;;) {
      int pick = 0;
      // Starting from entry 0, whose count is 0, the strict comparison passes over used-up
      // symbols, and a tie goes to the lower number. The sequence begins 19, 18, 19, 18.
      for (int k = 1; k <= 19; ++k)
        if (left[static_cast<std::size_t>(k)] > left[static_cast<std::size_t>(pick)] && (skewed.empty() || skewed.back() != k))
          pick = k;
      // Reached when nothing is left, but also if the sole symbol left were the last one placed.
      // The size check after the loop tells the two apart.
      if (pick == 0) break;
      skewed.push_back(static_cast<BYTE>(pick));
      --left[static_cast<std::size_t>(pick)];
    }
    EXPECT_EQ(skewed.size(), 1u << 18);  // all placed
  }
  struct Case {
    const char* name;
    std::vector<BYTE> input;
    // Offsets into the input in ascending order. The loop below adds the input's end itself, and
    // two equal offsets make an empty piece.
    std::vector<std::size_t> cuts;  // piece boundaries
  };
  // Deflate matches are 3 to 258 bytes long and repeat what came before, so a run of n equal bytes
  // is one literal and n - 1 bytes to match. Three 5s leave 2, too short for a match, and four
  // leave 3, the shortest. In the match limit case the remainders are 258, 259 and 260: one full
  // match, then one with 1 or 2 bytes over. The "pieces" cuts give lengths 1, 1, 998, 0, 99000,
  // 4999 and 257; the cut at 104999 splits the run of 7s one byte before its end.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one byte", {42}, {}},
      {"two equal bytes", {9, 9}, {}},
      {"a run of 2 after its first byte", {5, 5, 5}, {}},
      {"a run of 3 after its first byte", {5, 5, 5, 5}, {}},
      {"runs of every length to 24", everyLength, {}},
      {"runs at the match limit", join({{1}, run(1, 258), {2}, run(2, 259), {3}, run(3, 260)}), {}},
      {"a long run", join({{0}, run(0, 100000), {1, 2}}), {}},
      {"no runs", repeat({1, 2, 3, 4, 5, 6, 7}, 3000), {}},
      {"every byte value", everyValue, {}},
      {"noise", noise, {}},
      {"skewed frequencies", skewed, {}},
      {"pieces", join({noise, run(7, 5000), everyValue}), {1, 2, 1000, 1000, 100000, 104999}},
      {"an empty last piece", join({run(0, 300), {1}}), {301}},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> stream;
    std::size_t from = 0;
    std::vector<std::size_t> ends = c.cuts;
    ends.push_back(c.input.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
      // The pieces append to one stream, and the flag marks the last one as final. An empty input
      // makes a single call with length 0 and the flag set, which must still yield a complete
      // stream.
      DeflateRuns(c.input.data() + from, ends[i] - from, i + 1 == ends.size(), &stream);
      from = ends[i];
    }
    z_stream z{};
    // Negative window bits make zlib expect bare deflate data, without the zlib header and
    // Adler-32, which DeflateRuns does not write.
    ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
    // The 16 spare bytes leave room for surplus output, which then shows as a wrong size, and give
    // inflate a buffer even for the empty input.
    std::vector<BYTE> back(c.input.size() + 16);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = back.data();
    z.avail_out = static_cast<uInt>(back.size());
    // In one call with Z_FINISH, Z_STREAM_END comes back only if the final block was reached. A
    // missing final flag or a cut stream gives another code.
    const int rc = inflate(&z, Z_FINISH);
    EXPECT_EQ(rc, Z_STREAM_END) << c.name << ": " << (z.msg != nullptr ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << c.name;  // nothing after the final block
    // Dropping the unused tail lets the comparison below check the length along with the bytes.
    back.resize(z.total_out);
    inflateEnd(&z);
    EXPECT_TRUE(back == c.input) << c.name << ": " << back.size() << " bytes back of " << c.input.size();
  }
}

TEST(PngEncodeTest, BytesDoNotDependOnTheThreadCount) {
  const int w = 200, h = 120;
  const auto pixels = TestImage(w, h);
  std::string error;
  PngSettings settings = DefaultPngSettings(1);
  // 120 rows in blocks of 9 make 14 blocks, so the thread counts below lie under, at and above the
  // number of blocks.
  settings.blockRows = 9;
  const auto single = EncodePng(pixels, w, h, {}, settings, &error);
  ASSERT_FALSE(single.empty()) << error;
  for (int threads : {2, 5, 14, 64}) {
    settings.threads = threads;
    EXPECT_TRUE(EncodePng(pixels, w, h, {}, settings, &error) == single) << threads << " threads";
  }
}

TEST(PngEncodeTest, RefusesInvalidSettings) {
  const auto pixels = TestImage(4, 4);
  struct Case {
    const char* name;
    PngSettings settings;
  };
  // Each case breaks one setting and keeps the rest usable for a 4 x 4 image: zlib levels end at
  // 9, PNG filter types at 4, and threads and block rows must be at least 1.
  const Case cases[] = {
      {"level 10", {10, Z_RLE, PngFilter::kSub, 1, 4}},
      {"no threads", {1, Z_RLE, PngFilter::kSub, 0, 4}},
      {"no rows per block", {1, Z_RLE, PngFilter::kSub, 1, 0}},
      {"filter 5", {1, Z_RLE, static_cast<PngFilter>(5), 1, 4}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_TRUE(EncodePng(pixels, 4, 4, {}, c.settings, &error).empty()) << c.name;
    // Looking for the message as well keeps a refusal for some other reason from passing.
    EXPECT_NE(error.find("invalid settings"), std::string::npos) << c.name << ": " << error;
  }
}

// --- encoding while the image is painted ----------------------------------

void Paint(CHostImage& image, const std::vector<DWORD>& pixels, int width, int line) {
  // Row `line` starts line * width words into the image, and exactly `width` words belong to it.
  image.PutLine(line, width, pixels.data() + static_cast<std::size_t>(line) * static_cast<std::size_t>(width));
}

// The file the stream encoder must reproduce byte for byte. The text is part of those bytes, so
// the tests pass the same "Mode" entry to Finish.
std::vector<BYTE> Reference(const std::vector<DWORD>& pixels, int width, int height, const PngSettings& settings) {
  std::string error;
  auto png = EncodePng(pixels, width, height, {{"Mode", "test"}}, settings, &error);
  // An assertion cannot be used in a function that returns a value. If encoding fails, the empty
  // result also fails the caller's comparison.
  EXPECT_FALSE(png.empty()) << error;
  return png;
}

TEST(PngStreamEncoderTest, WhatWasEncodedWhilePaintingJoinsTheSameFile) {
  const int w = 120, h = 53;
  const auto pixels = TestImage(w, h);
  struct Case {
    const char* name;
    PngFilter filter;
    // The half-open range [from, to); the other lines are painted after EncodePainted has
    // returned.
    int from, to;      // lines painted before EncodePainted runs
    int expectHelped;  // blocks of 10 rows EncodePainted can encode then
  };
  const Case cases[] = {
      {"all painted, sub", PngFilter::kSub, 0, h, 6},
      {"top half painted, sub", PngFilter::kSub, 0, 25, 2},
      {"all but the top block, sub", PngFilter::kSub, 10, h, 5},
      {"all but the top block, up needs the row above", PngFilter::kUp, 10, h, 4},
      {"nothing painted", PngFilter::kSub, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PngSettings settings{1, Z_RLE, c.filter, 3, 10};
    CHostImage image;
    ASSERT_TRUE(image.Begin(w, h));
    CPngStreamEncoder encoder(image, settings);
    for (int y = c.from; y < c.to; ++y) Paint(image, pixels, w, y);
    encoder.EncodePainted([] { return false; });  // returns: nothing more will be painted meanwhile
    for (int y = 0; y < h; ++y)
      if (y < c.from || y >= c.to) Paint(image, pixels, w, y);
    std::string error;
    const auto png = encoder.Finish({{"Mode", "test"}}, &error).Join();
    ASSERT_FALSE(png.empty()) << c.name << ": " << error;
    // Read after Finish on purpose: the blocks that Finish had to encode itself must not be in
    // this count.
    EXPECT_EQ(encoder.BlocksEncodedWhilePainting(), c.expectHelped) << c.name;
    EXPECT_TRUE(png == Reference(pixels, w, h, settings)) << c.name;
  }
}

TEST(PngStreamEncoderTest, ALineRepaintedAfterItsBlockWasEncodedIsNotLost) {
  const int w = 64, h = 30;
  auto pixels = TestImage(w, h);
  const PngSettings settings{1, Z_RLE, PngFilter::kSub, 2, 10};
  CHostImage image;
  ASSERT_TRUE(image.Begin(w, h));
  CPngStreamEncoder encoder(image, settings);
  for (int y = 0; y < h; ++y) Paint(image, pixels, w, y);
  encoder.EncodePainted([] { return false; });
  for (int x = 0; x < w; ++x) pixels[static_cast<std::size_t>(12 * w + x)] = 0x00ABCDEF;
  Paint(image, pixels, w, 12);
  std::string error;
  const auto png = encoder.Finish({{"Mode", "test"}}, &error).Join();
  ASSERT_FALSE(png.empty()) << error;
  EXPECT_TRUE(png == Reference(pixels, w, h, settings));
}

TEST(PngStreamEncoderTest, UnpaintedLinesEncodeAsBlackAndEncodePaintedDoesNotWaitForThem) {
  const int w = 40, h = 25;
  auto pixels = TestImage(w, h);
  const PngSettings settings{1, Z_RLE, PngFilter::kPaeth, 2, 4};
  CHostImage image;
  ASSERT_TRUE(image.Begin(w, h));
  CPngStreamEncoder encoder(image, settings);
  for (int y = 0; y < h; ++y)
    if (y != 9) Paint(image, pixels, w, y);
  encoder.EncodePainted([] { return false; });
  std::string error;
  const auto png = encoder.Finish({{"Mode", "test"}}, &error).Join();
  ASSERT_FALSE(png.empty()) << error;
  std::fill_n(pixels.begin() + 9 * w, w, DWORD{0});
  EXPECT_TRUE(png == Reference(pixels, w, h, settings));
}

TEST(PngStreamEncoderTest, EncodingAlongsidePaintingThreads) {
  const int w = 300, h = 200;
  const auto pixels = TestImage(w, h);
  // Average needs the row above, and the painters go bottom up, so a block's own 3 rows tend to be
  // there before the row it still depends on.
  const PngSettings settings{1, Z_RLE, PngFilter::kAverage, 4, 3};
  CHostImage image;
  ASSERT_TRUE(image.Begin(w, h));
  CPngStreamEncoder encoder(image, settings);
  constexpr int kPainters = 3;
  // Set to the full count before a thread starts. Counting up inside the painters would let an
  // encoding thread see 0 first and stop early.
  std::atomic<int> painting{kPainters};
  std::atomic<int> nextLine{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kPainters; ++i)
    threads.emplace_back([&] {
      for (int y; (y = nextLine.fetch_add(1)) < h;) Paint(image, pixels, w, h - 1 - y);  // bottom up
      // Comes after the painter's last line, so a count of 0 means that the whole image is
      // painted.
      painting.fetch_sub(1);
    });
  // Three threads share one encoder and keep going while a painter is active. How many blocks they
  // get done depends on scheduling, so the test checks the file and not that number.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { encoder.EncodePainted([&] { return painting.load() > 0; }); });
  // Painting and encoding must both have ended before Finish, and the threads use locals of this
  // function by reference.
  for (auto& t : threads) t.join();
  std::string error;
  const auto png = encoder.Finish({{"Mode", "test"}}, &error).Join();
  ASSERT_FALSE(png.empty()) << error;
  EXPECT_TRUE(png == Reference(pixels, w, h, settings));
}

// --- PNG output ------------------------------------------------------------

TEST(PngTest, RoundTripKeepsChannelsAndTexts) {
  // The first pixel has three different channel bytes, so a swap of red and blue cannot go
  // unnoticed.
  const std::vector<DWORD> pixels{0x00FF8001, 0x00000000, 0x00FFFFFF, 0x00123456, 0x00A0A0A0, 0x000F0F0F};
  std::string error;
  const auto png = EncodePng(pixels, 3, 2, {{"Preset", "7x \u00e9"}, {"Mode", "local"}}, DefaultPngSettings(), &error);
  ASSERT_FALSE(png.empty()) << error;
  EXPECT_EQ(png_sig_cmp(png.data(), 0, 8), 0);
  std::vector<DWORD> back;
  int w = 0, h = 0;
  std::vector<PngText> texts;
  ASSERT_TRUE(DecodePng(png, &back, &w, &h, &texts, &error)) << error;
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(back, pixels);
  // Guards the indexing below, which also expects the texts in the order they were given.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].key, "Preset");
  EXPECT_EQ(texts[0].value, "7x \u00e9");
}

// libpng's write callback. The io pointer is the vector handed to png_set_write_fn; libpng
// delivers the file in several calls, so the bytes are appended.
void AppendToVector(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<std::vector<BYTE>*>(png_get_io_ptr(png));
  sink->insert(sink->end(), data, data + n);
}

// libpng's writer of the same head into *out; 0 on success. No object with
// a destructor lives in this frame, which a longjmp may leave.
int LibpngWritesHead(int width, int height, png_text* texts, int count, std::vector<BYTE>* out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // setjmp returns 0 here first; an error inside libpng jumps back with another value. Both
  // pointers were set before this point and do not change until they are destroyed, so the
  // clean-up can rely on them.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    return 1;
  }
  // The empty flush function is needed: with a null one libpng falls back to its own, which would
  // take the io pointer for a FILE.
  png_set_write_fn(png, out, AppendToVector, [](png_structp) {});
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (count > 0) png_set_text(png, info, texts, count);
  // Writes the signature, IHDR and the texts set before it. Destroying the writer without
  // png_write_end leaves out IDAT and IEND, so *out holds the head alone.
  png_write_info(png, info);
  png_destroy_write_struct(&png, &info);
  return 0;
}

// Owns the vectors that LibpngWritesHead must not have in its frame. An empty result means that
// libpng reported an error.
std::vector<BYTE> LibpngHead(int width, int height, const std::vector<PngText>& texts) {
  std::vector<png_text> chunks(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    chunks[i] = png_text{};
    chunks[i].compression = PNG_ITXT_COMPRESSION_NONE;
    // libpng's struct has non-const pointers. They point into `texts`, which outlives the call.
    chunks[i].key = const_cast<char*>(texts[i].key.c_str());
    chunks[i].text = const_cast<char*>(texts[i].value.c_str());
    chunks[i].itxt_length = texts[i].value.size();
    chunks[i].lang = const_cast<char*>("");
    chunks[i].lang_key = const_cast<char*>("");
  }
  std::vector<BYTE> out;
  if (LibpngWritesHead(width, height, chunks.data(), static_cast<int>(chunks.size()), &out) != 0) out.clear();
  return out;
}

// The head is written without libpng (the programs do not load it); its
// bytes are those libpng's writer gives the same header and texts.
TEST(PngTest, HeadIsTheBytesLibpngWrites) {
  // 79 bytes is the longest keyword PNG allows; the refused keys further down include one of 80.
  const std::string longest(79, 'k');
  const struct {
    const char* name;
    int width, height;
    std::vector<PngText> texts;
  } cases[] = {
      {"no texts", 1250, 750, {}},
      {"the program's texts", 1250, 750,
       {{"Software", "sprindaval 1.0.0"}, {"Preset", "1"}, {"View", "x -0.7717, y 0.11653, extent 0.00002"},
        {"Iteration limit", "1800"}, {"Mode", "local, 93 parts on 15 threads"}}},
      {"empty value, UTF-8, Latin-1 key, longest key", 1, 70000,
       {{"Preset", ""}, {"View", "7x \u00e9 \u2192 \U0001F600"}, {"Cl\xe9", "v"}, {longest, "x"}}},
      {"a NUL ends the text", 3, 2, {{"Preset", std::string("ab\0cd", 5)}}},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> own{0xAA};  // appended to, not replaced
    std::string error;
    ASSERT_TRUE(WritePngHead(c.width, c.height, c.texts, &own, &error)) << c.name << ": " << error;
    const std::vector<BYTE> expected = LibpngHead(c.width, c.height, c.texts);
    ASSERT_FALSE(expected.empty()) << c.name;
    // Skips the 0xAA put in beforehand, so the rest has to match libpng's head byte for byte.
    EXPECT_EQ(std::vector<BYTE>(own.begin() + 1, own.end()), expected) << c.name;
  }
  // Each key breaks one rule for PNG keywords: empty, too long, a leading, trailing or doubled
  // space, or a character that is not printable.
  for (const std::string& key : {std::string(), std::string(80, 'k'), std::string(" lead"), std::string("trail "),
                                 std::string("two  spaces"), std::string("tab\there"), std::string("\x7f")}) {
    std::vector<BYTE> out;
    std::string error;
    EXPECT_FALSE(WritePngHead(4, 4, {{key, "v"}}, &out, &error)) << "key '" << key << "'";
    // A refused key must leave nothing behind, not even the signature or the IHDR that precede the
    // texts.
    EXPECT_TRUE(out.empty()) << "key '" << key << "'";
    EXPECT_NE(error.find("no PNG keyword"), std::string::npos) << error;
  }
}

TEST(PngTest, EncodingRefusesAMismatchedImage) {
  std::string error;
  // Five pixels for an image of 3 * 2 = 6; the message has to name the size that was asked for.
  EXPECT_TRUE(EncodePng(std::vector<DWORD>(5), 3, 2, {}, DefaultPngSettings(), &error).empty());
  EXPECT_NE(error.find("3 x 2"), std::string::npos);
  std::vector<DWORD> pixels;
  int w = 0, h = 0;
  EXPECT_FALSE(DecodePng({1, 2, 3}, &pixels, &w, &h, nullptr, &error));
}

}  // namespace
}  // namespace host
