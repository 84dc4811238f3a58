#include "host/output/png_deflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace host {
namespace {

// The deflate format's tables (RFC 1951, 3.2.5 and 3.2.7).
constexpr int kLiteralSymbols = 286;  // 0-255 bytes, 256 end of block, 257-285 lengths
constexpr int kEndOfBlock = 256;
constexpr int kDistanceSymbols = 30;
constexpr int kCodeLengthSymbols = 19;
constexpr int kMaxBits = 15;
constexpr int kMaxCodeLengthBits = 7;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 258;
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// The order in which the code-length code's lengths are sent.
constexpr std::uint8_t kCodeLengthOrder[kCodeLengthSymbols] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// The length code (0-28, symbol 257 + it) of every match length.
constexpr std::array<std::uint8_t, kMaxMatch + 1> MakeLengthCodes() {
  std::array<std::uint8_t, kMaxMatch + 1> codes{};
  for (int length = kMinMatch; length <= kMaxMatch; ++length) {
    int code = 28;
    while (kLengthBase[code] > length) --code;
    codes[static_cast<std::size_t>(length)] = static_cast<std::uint8_t>(code);
  }
  return codes;
}
constexpr std::array<std::uint8_t, kMaxMatch + 1> kLengthCode = MakeLengthCodes();

// Huffman code lengths for freq[0 .. n), none above maxBits; a symbol of
// frequency 0 gets none. At least two symbols get a code (the format wants
// a distance code even where no match is sent, and inflaters accept a
// complete code most readily). Where the optimal code is too deep, the
// frequencies are halved (never to 0) until it fits.
void CodeLengths(const std::uint32_t* frequencies, int n, int maxBits, std::uint8_t* lengths) {
  std::uint32_t freq[kLiteralSymbols];
  std::copy(frequencies, frequencies + n, freq);
  int used = static_cast<int>(std::count_if(freq, freq + n, [](std::uint32_t f) { return f > 0; }));
  for (int s = 0; used < 2 && s < n; ++s)
    if (freq[s] == 0) {
      freq[s] = 1;
      ++used;
    }
  std::pair<std::uint32_t, int> leaves[kLiteralSymbols];
  std::uint64_t weight[2 * kLiteralSymbols];
  int parent[2 * kLiteralSymbols];
  int depth[2 * kLiteralSymbols];
  for (;;) {
    int m = 0;
    for (int s = 0; s < n; ++s)
      if (freq[s] > 0) leaves[m++] = {freq[s], s};
    std::sort(leaves, leaves + m);
    // Leaves 0 .. m-1 in rising weight, then the inner nodes in the order
    // they are made, which is rising weight too: the two lightest of the
    // two queues are joined each time.
    for (int i = 0; i < m; ++i) weight[i] = leaves[i].first;
    int leaf = 0, inner = m;
    const auto take = [&](int made) { return leaf < m && (inner == made || weight[leaf] <= weight[inner]) ? leaf++ : inner++; };
    for (int made = m; made < 2 * m - 1; ++made) {
      const int a = take(made);
      const int b = take(made);
      weight[made] = weight[a] + weight[b];
      parent[a] = parent[b] = made;
    }
    // A parent comes after its children: depths from the root down.
    depth[2 * m - 2] = 0;
    int deepest = 0;
    for (int i = 2 * m - 3; i >= 0; --i) {
      depth[i] = depth[parent[i]] + 1;
      if (i < m) deepest = std::max(deepest, depth[i]);
    }
    if (deepest <= maxBits) {
      std::fill(lengths, lengths + n, std::uint8_t{0});
      for (int i = 0; i < m; ++i) lengths[leaves[i].second] = static_cast<std::uint8_t>(depth[i]);
      return;
    }
    for (int s = 0; s < n; ++s)
      if (freq[s] > 0) freq[s] = (freq[s] + 1) / 2;
  }
}

// The canonical codes of the lengths, bit-reversed: deflate sends a Huffman
// code's bits from its top bit, into a stream filled from the lowest bit.
void CanonicalCodes(const std::uint8_t* lengths, int n, std::uint16_t* codes) {
  int count[kMaxBits + 1] = {};
  for (int s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  int next[kMaxBits + 1] = {};
  for (int bits = 1, code = 0; bits <= kMaxBits; ++bits) {
    code = (code + count[bits - 1]) << 1;
    next[bits] = code;
  }
  for (int s = 0; s < n; ++s) {
    const int length = lengths[s];
    if (length == 0) continue;
    unsigned code = static_cast<unsigned>(next[length]++);
    unsigned reversed = 0;
    for (int b = 0; b < length; ++b, code >>= 1) reversed = (reversed << 1) | (code & 1);
    codes[s] = static_cast<std::uint16_t>(reversed);
  }
}

// Bits into bytes, lowest bit first. The buffer must have room: the caller
// sizes it for the worst case.
class CBitWriter {
 public:
  explicit CBitWriter(BYTE* out) : m_out(out), m_at(out) {}
  // bits <= 32.
  void Put(std::uint32_t value, int bits) {
    m_bits |= static_cast<std::uint64_t>(value) << m_count;
    m_count += bits;
    if (m_count >= 32) {
      const std::uint32_t low = static_cast<std::uint32_t>(m_bits);
      for (int i = 0; i < 4; ++i) *m_at++ = static_cast<BYTE>(low >> (8 * i));
      m_bits >>= 32;
      m_count -= 32;
    }
  }
  // Pads to a whole byte with zero bits and writes what is left.
  void Align() {
    while (m_count > 0) {
      *m_at++ = static_cast<BYTE>(m_bits);
      m_bits >>= 8;
      m_count = std::max(0, m_count - 8);
    }
    m_bits = 0;
  }
  void Byte(BYTE b) { *m_at++ = b; }  // after Align only
  std::size_t Size() const { return static_cast<std::size_t>(m_at - m_out); }

 private:
  BYTE* m_out;
  BYTE* m_at;
  std::uint64_t m_bits = 0;
  int m_count = 0;
};

// A buffer that grows to the largest size asked for and is never cleared:
// its contents before a call are undefined.
template <typename T>
class CRawBuffer {
 public:
  void Reserve(std::size_t count) {
    if (count <= m_capacity) return;
    m_items.reset(new T[count]);  // default-initialised: not cleared
    m_capacity = count;
  }
  T* data() { return m_items.get(); }

 private:
  std::unique_ptr<T[]> m_items;
  std::size_t m_capacity = 0;
};

// How many of the `limit` bytes from `at` on equal `value`, counted eight
// at a time: the first byte that differs is the lowest non-zero byte of the
// loaded word XOR eight copies of the value (the word is loaded
// little-endian, so its lowest byte is the first).
std::size_t RunLength(const BYTE* at, std::size_t limit, BYTE value) {
  const std::uint64_t copies = 0x0101010101010101ull * value;
  std::size_t run = 0;
  for (; run + 8 <= limit; run += 8) {
    std::uint64_t word;
    std::memcpy(&word, at + run, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    if (const std::uint64_t differ = word ^ copies; differ != 0)
      return run + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
  }
  while (run < limit && at[run] == value) ++run;
  return run;
}

// Token: a byte (0-255), or a match of distance 1 as 256 + length - 3.
using Token = std::uint16_t;
constexpr Token kMatch = 256;

}  // namespace

void DeflateRuns(const BYTE* in, std::size_t size, bool last, std::vector<BYTE>* out) {
  // The thread's buffers, kept from call to call. Left uninitialised: only
  // what a call writes is read, so a fresh thread's pages are first
  // touched as far as its tokens and output reach (a filtered block of 10
  // rows yields a fraction of its bound), not cleared to the whole bound.
  thread_local CRawBuffer<Token> tokens;
  thread_local CRawBuffer<BYTE> scratch;
  tokens.Reserve(size);
  // Through a local pointer: the loops below would otherwise reach the
  // thread's buffer anew for every token.
  Token* const tokenAt = tokens.data();
  std::uint32_t literalFreq[kLiteralSymbols] = {};
  std::uint32_t distanceFreq[kDistanceSymbols] = {};

  // A run of the byte before, of three bytes or more, is a match at
  // distance 1; anything else a literal.
  std::size_t count = 0;
  for (std::size_t i = 0; i < size;) {
    if (i > 0) {
      const BYTE previous = in[i - 1];
      const std::size_t limit = std::min<std::size_t>(size - i, kMaxMatch);
      const std::size_t run = RunLength(in + i, limit, previous);
      if (run >= kMinMatch) {
        tokenAt[count++] = static_cast<Token>(kMatch + run - kMinMatch);
        ++literalFreq[257 + kLengthCode[run]];
        ++distanceFreq[0];
        i += run;
        continue;
      }
    }
    tokenAt[count++] = in[i];
    ++literalFreq[in[i]];
    ++i;
  }
  literalFreq[kEndOfBlock] = 1;

  std::uint8_t lengths[kLiteralSymbols + kDistanceSymbols] = {};
  std::uint8_t* literalLengths = lengths;
  std::uint8_t* distanceLengths = lengths + kLiteralSymbols;
  CodeLengths(literalFreq, kLiteralSymbols, kMaxBits, literalLengths);
  CodeLengths(distanceFreq, kDistanceSymbols, kMaxBits, distanceLengths);
  int literalCount = kLiteralSymbols;
  while (literalCount > 257 && literalLengths[literalCount - 1] == 0) --literalCount;
  int distanceCount = kDistanceSymbols;
  while (distanceCount > 1 && distanceLengths[distanceCount - 1] == 0) --distanceCount;

  // The two codes' lengths, one sequence, run-length coded: 16 repeats the
  // last length 3-6 times (2 extra bits), 17 and 18 send 3-10 and 11-138
  // zeros (3 and 7 extra bits).
  std::uint8_t sequence[kLiteralSymbols + kDistanceSymbols];
  std::copy(literalLengths, literalLengths + literalCount, sequence);
  std::copy(distanceLengths, distanceLengths + distanceCount, sequence + literalCount);
  const int total = literalCount + distanceCount;
  struct LengthSymbol {
    std::uint8_t symbol;
    std::uint8_t extra;
  };
  LengthSymbol coded[kLiteralSymbols + kDistanceSymbols];
  int codedCount = 0;
  std::uint32_t codeLengthFreq[kCodeLengthSymbols] = {};
  const auto emit = [&](int symbol, int extra) {
    coded[codedCount++] = {static_cast<std::uint8_t>(symbol), static_cast<std::uint8_t>(extra)};
    ++codeLengthFreq[symbol];
  };
  for (int i = 0; i < total;) {
    const std::uint8_t length = sequence[i];
    int run = 1;
    while (i + run < total && sequence[i + run] == length) ++run;
    i += run;
    if (length == 0) {
      while (run >= 11) {
        const int r = std::min(run, 138);
        emit(18, r - 11);
        run -= r;
      }
      if (run >= 3) {
        emit(17, run - 3);
        run = 0;
      }
      while (run-- > 0) emit(0, 0);
    } else {
      emit(length, 0);
      --run;
      while (run >= 3) {
        const int r = std::min(run, 6);
        emit(16, r - 3);
        run -= r;
      }
      while (run-- > 0) emit(length, 0);
    }
  }
  std::uint8_t codeLengthLengths[kCodeLengthSymbols];
  CodeLengths(codeLengthFreq, kCodeLengthSymbols, kMaxCodeLengthBits, codeLengthLengths);
  int codeLengthCount = kCodeLengthSymbols;
  while (codeLengthCount > 4 && codeLengthLengths[kCodeLengthOrder[codeLengthCount - 1]] == 0) --codeLengthCount;

  std::uint16_t literalCodes[kLiteralSymbols] = {};
  std::uint16_t distanceCodes[kDistanceSymbols] = {};
  std::uint16_t codeLengthCodes[kCodeLengthSymbols] = {};
  CanonicalCodes(literalLengths, kLiteralSymbols, literalCodes);
  CanonicalCodes(distanceLengths, kDistanceSymbols, distanceCodes);
  CanonicalCodes(codeLengthLengths, kCodeLengthSymbols, codeLengthCodes);

  // At most 15 bits a byte of input: a literal codes one byte in at most
  // 15 bits, a match at least three in at most 15 + 5 + 15. On top the
  // header (at most 17 + 19 x 3 bits and 316 code-length symbols of at most
  // 7 + 7 bits), the end of block and the flush: under 1024 bytes.
  const std::size_t bound = size * 2 + 1024;
  scratch.Reserve(bound);
  CBitWriter bits(scratch.data());
  bits.Put(last ? 1 : 0, 1);
  bits.Put(2, 2);  // dynamic Huffman codes
  bits.Put(static_cast<std::uint32_t>(literalCount - 257), 5);
  bits.Put(static_cast<std::uint32_t>(distanceCount - 1), 5);
  bits.Put(static_cast<std::uint32_t>(codeLengthCount - 4), 4);
  for (int i = 0; i < codeLengthCount; ++i) bits.Put(codeLengthLengths[kCodeLengthOrder[i]], 3);
  for (int i = 0; i < codedCount; ++i) {
    const int symbol = coded[i].symbol;
    bits.Put(codeLengthCodes[symbol], codeLengthLengths[symbol]);
    if (symbol == 16) bits.Put(coded[i].extra, 2);
    if (symbol == 17) bits.Put(coded[i].extra, 3);
    if (symbol == 18) bits.Put(coded[i].extra, 7);
  }
  for (std::size_t t = 0; t < count; ++t) {
    const Token token = tokenAt[t];
    if (token < kMatch) {
      bits.Put(literalCodes[token], literalLengths[token]);
      continue;
    }
    const int length = token - kMatch + kMinMatch;
    const int code = kLengthCode[static_cast<std::size_t>(length)];
    bits.Put(literalCodes[257 + code], literalLengths[257 + code]);
    bits.Put(static_cast<std::uint32_t>(length - kLengthBase[code]), kLengthExtra[code]);
    bits.Put(distanceCodes[0], distanceLengths[0]);
  }
  bits.Put(literalCodes[kEndOfBlock], literalLengths[kEndOfBlock]);
  if (!last) {
    // An empty stored block: the next piece starts on a byte boundary.
    bits.Put(0, 3);
    bits.Align();
    bits.Byte(0x00);
    bits.Byte(0x00);
    bits.Byte(0xFF);
    bits.Byte(0xFF);
  } else {
    bits.Align();
  }
  out->insert(out->end(), scratch.data(), scratch.data() + bits.Size());
}

}  // namespace host
