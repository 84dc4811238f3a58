/*
 * Keeps the pixels of one image and a mark for each painted line, shared between painting and
 * reading threads. Begin allocates both, PutLine fills a line and then marks it, and readers rely
 * on the marks to tell written words from uninitialised ones. Reads of the whole image blank the
 * unmarked lines first, and GiveBackAside empties the image under the same locks.
 */
#include "host/base/image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

namespace host {

std::size_t CHostImage::LineLockOf(int line) {
  const auto l = static_cast<unsigned>(line);
  return static_cast<std::size_t>((l ^ (l >> 5)) % kLineLocks);
}

bool CHostImage::Begin(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return false;
  // Each side may pass and the product still be too large: 8192 x 8192 is exactly 2^26 and
  // accepted, 32768 x 32768 is refused.
  if (std::int64_t{width} * height > kMaxPixels) return false;
  CSingleLock lock(m_lock);
  // Not value-initialised: see the class comment.
  std::unique_ptr<DWORD[]> pixels(new DWORD[static_cast<std::size_t>(width) * static_cast<std::size_t>(height)]);
  // Both allocations come before the first member changes, so if one throws, the previous image
  // stays whole.
  std::unique_ptr<std::atomic<std::uint8_t>[]> marks(new std::atomic<std::uint8_t>[static_cast<std::size_t>(height)]);
  for (int i = 0; i < height; ++i) marks[static_cast<std::size_t>(i)].store(0, std::memory_order_relaxed);
  // Zero while the marks are swapped, so a LinesPainted call that loads it now answers false for
  // one or more lines; the height goes in last, once the marks are in place.
  m_linePaintedLength.store(0);
  m_width = width;
  m_height = height;
  m_stray.store(0);
  m_repaints.store(0);
  m_pixels = std::move(pixels);
  m_unpaintedCleared = false;
  m_linePainted = std::move(marks);
  m_linePaintedLength.store(height);
  return true;
}

bool CHostImage::PutLine(int line, int width, const DWORD* colours) {
  // The size and storage are Begin's, which does not run while lines are
  // painted: read without the image's lock.
  if (line < 0 || line >= m_height || width != m_width || colours == nullptr) {
    m_stray.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  DWORD* const target = m_pixels.get() + static_cast<std::size_t>(line) * static_cast<std::size_t>(m_width);
  // The mark is set only once the words are in place, under the line lock,
  // so a reader that sees the mark (holding the lock) sees them.
  platform::CSpinLockHold lineLock(m_lineLocks[LineLockOf(line)].lock);
  std::memcpy(target, colours, static_cast<std::size_t>(width) * sizeof(DWORD));
  if (m_linePainted[static_cast<std::size_t>(line)].exchange(1, std::memory_order_acq_rel) != 0)
    m_repaints.fetch_add(1, std::memory_order_relaxed);
  return true;
}

int CHostImage::Width() const {
  CSingleLock lock(m_lock);
  return m_width;
}

int CHostImage::Height() const {
  CSingleLock lock(m_lock);
  return m_height;
}

bool CHostImage::Begun() const { return Height() > 0; }

int CHostImage::CountMarks(int height) const {
  int painted = 0;
  for (int line = 0; line < height; ++line)
    painted += m_linePainted[static_cast<std::size_t>(line)].load(std::memory_order_acquire) != 0 ? 1 : 0;
  return painted;
}

int CHostImage::PaintedLines() const {
  CSingleLock lock(m_lock);
  return CountMarks(m_height);
}

int CHostImage::StrayLines() const { return m_stray.load(std::memory_order_relaxed); }

int CHostImage::Repaints() const { return m_repaints.load(std::memory_order_relaxed); }

bool CHostImage::LinesPainted(int first, int count) const {
  const int height = m_linePaintedLength.load();
  // Subtracting avoids an overflow of first + count: with height 10, first 8 and count 3, 8 > 7
  // gives false.
  if (first < 0 || count < 0 || first > height - count) return false;
  for (int line = first; line < first + count; ++line)
    if (m_linePainted[static_cast<std::size_t>(line)].load(std::memory_order_acquire) == 0) return false;
  return true;
}

CHostImage::CLineLocks::CLineLocks(const CHostImage& image, int first, int count) : m_image(image) {
  if (count >= kLineLocks)
    m_held.fill(true);
  else
    for (int line = first; line < first + count; ++line) m_held[LineLockOf(line)] = true;
  for (std::size_t i = 0; i < m_held.size(); ++i)
    if (m_held[i]) m_image.m_lineLocks[i].lock.Enter();
}

CHostImage::CLineLocks::~CLineLocks() {
  for (std::size_t i = m_held.size(); i-- > 0;)
    if (m_held[i]) m_image.m_lineLocks[i].lock.Leave();
}

std::vector<LineRange> CHostImage::UnpaintedRanges() const {
  CSingleLock lock(m_lock);
  std::vector<LineRange> ranges;
  for (int line = 0; line < m_height; ++line) {
    if (m_linePainted[static_cast<std::size_t>(line)].load(std::memory_order_acquire) != 0) continue;
    if (!ranges.empty() && ranges.back().last == line - 1)
      ranges.back().last = line;
    else
      ranges.push_back({line, line});
  }
  return ranges;
}

void CHostImage::GiveBackAside() {
  std::unique_ptr<DWORD[]> pixels;
  std::size_t bytes = 0;
  {
    CAllLineLocks lines(*this);
    CSingleLock lock(m_lock);
    bytes = static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height) * sizeof(DWORD);
    pixels = std::move(m_pixels);
    m_linePainted.reset();
    m_linePaintedLength.store(0);
    m_width = 0;
    m_height = 0;
    m_unpaintedCleared = false;
  }
  if (!pixels) return;
  // The whole pages inside the block are handed back (they read as zero
  // afterwards); the block's first and last bytes, which the allocator may
  // keep its records beside, stay as they are. The thread owns the block
  // until it frees it, so no allocation can reuse it while it is given back.
  const auto release = [](DWORD* words, std::size_t size) {
    // The start rounds up and the end down: with 4096-byte pages, 10000 bytes at address 10000
    // give 12288 to 16384, one page. A block holding no whole page skips madvise.
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(words) + page - 1) / page * page;
    const std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(words) + size) / page * page;
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    delete[] words;
  };
  DWORD* const words = pixels.release();
  try {
    // The thread gets the pointer and size by value and nothing of the image, so it may outlive
    // it. If it cannot start, the block is still owned here and the catch frees it.
    std::thread(release, words, bytes).detach();
  } catch (const std::system_error&) {
    delete[] words;
  }
}

std::vector<DWORD> CHostImage::Pixels() const {
  CAllLineLocks lines(*this);
  CSingleLock lock(m_lock);
  ClearUnpaintedLocked();
  const DWORD* words = m_pixels.get();
  return std::vector<DWORD>(words, words + static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height));
}

// The marks stay 0, so blanked lines still count as unpainted. Once is enough, since after that
// only PutLine writes to them until Begin or GiveBackAside resets the flag.
void CHostImage::ClearUnpaintedLocked() const {
  if (m_unpaintedCleared) return;
  m_unpaintedCleared = true;
  if (CountMarks(m_height) == m_height) return;
  for (int line = 0; line < m_height; ++line)
    if (m_linePainted[static_cast<std::size_t>(line)].load(std::memory_order_acquire) == 0)
      std::fill_n(m_pixels.get() + static_cast<std::size_t>(line) * static_cast<std::size_t>(m_width), m_width, DWORD{0});
}

std::string DescribeRanges(const std::vector<LineRange>& ranges) {
  std::string text;
  for (const LineRange& r : ranges) {
    if (!text.empty()) text += ", ";
    text += std::to_string(r.first);
    if (r.last != r.first) text += "-" + std::to_string(r.last);
  }
  return text;
}

}  // namespace host
