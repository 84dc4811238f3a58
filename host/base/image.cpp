#include "host/base/image.h"

#include <algorithm>
#include <cstring>

namespace host {

bool CHostImage::Begin(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return false;
  if (std::int64_t{width} * height > kMaxPixels) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_width = width;
  m_height = height;
  m_painted = 0;
  m_stray = 0;
  m_repaints = 0;
  // Not value-initialised: see the class comment.
  m_pixels.reset(new DWORD[static_cast<std::size_t>(width) * static_cast<std::size_t>(height)]);
  m_unpaintedCleared = false;
  m_lineDone.assign(static_cast<std::size_t>(height), 0);
  m_linePaintedLength.store(0);
  m_linePainted.reset(new std::atomic<std::uint8_t>[static_cast<std::size_t>(height)]);
  for (int i = 0; i < height; ++i) m_linePainted[static_cast<std::size_t>(i)].store(0, std::memory_order_relaxed);
  m_linePaintedLength.store(height);
  return true;
}

bool CHostImage::PutLine(int line, int width, const DWORD* colours) {
  DWORD* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (line < 0 || line >= m_height || width != m_width || colours == nullptr) {
      ++m_stray;
      return false;
    }
    target = m_pixels.get() + static_cast<std::size_t>(line) * static_cast<std::size_t>(m_width);
  }
  // The line is marked painted only once its words are in place, under its
  // line lock, so a reader that sees the mark (holding the lock) sees them.
  std::lock_guard<std::mutex> lineLock(m_lineLocks[static_cast<std::size_t>(line % kLineLocks)]);
  std::memcpy(target, colours, static_cast<std::size_t>(width) * sizeof(DWORD));
  std::lock_guard<std::mutex> lock(m_mutex);
  auto& done = m_lineDone[static_cast<std::size_t>(line)];
  if (done == 0) {
    done = 1;
    ++m_painted;
    m_linePainted[static_cast<std::size_t>(line)].store(1, std::memory_order_release);
  } else {
    ++m_repaints;
  }
  return true;
}

int CHostImage::Width() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_width;
}

int CHostImage::Height() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_height;
}

bool CHostImage::Begun() const { return Height() > 0; }

int CHostImage::PaintedLines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_painted;
}

int CHostImage::StrayLines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_stray;
}

int CHostImage::Repaints() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_repaints;
}

bool CHostImage::LinesPainted(int first, int count) const {
  const int height = m_linePaintedLength.load();
  if (first < 0 || count < 0 || first > height - count) return false;
  for (int line = first; line < first + count; ++line)
    if (m_linePainted[static_cast<std::size_t>(line)].load(std::memory_order_acquire) == 0) return false;
  return true;
}

bool CHostImage::CopyLinesIfPainted(int first, int count, DWORD* out) const {
  // The line locks of these lines, in ascending order, then the image's.
  std::array<bool, kLineLocks> needed{};
  for (int line = first; line < first + count && line - first < kLineLocks; ++line)
    needed[static_cast<std::size_t>(((line % kLineLocks) + kLineLocks) % kLineLocks)] = true;
  if (count >= kLineLocks) needed.fill(true);
  std::array<std::unique_lock<std::mutex>, kLineLocks> held;
  for (std::size_t i = 0; i < needed.size(); ++i)
    if (needed[i]) held[i] = std::unique_lock<std::mutex>(m_lineLocks[i]);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (first < 0 || count < 0 || first > m_height - count) return false;
  for (int line = first; line < first + count; ++line)
    if (m_lineDone[static_cast<std::size_t>(line)] == 0) return false;
  std::memcpy(out, m_pixels.get() + static_cast<std::size_t>(first) * static_cast<std::size_t>(m_width),
              static_cast<std::size_t>(count) * static_cast<std::size_t>(m_width) * sizeof(DWORD));
  return true;
}

std::vector<LineRange> CHostImage::UnpaintedRanges() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<LineRange> ranges;
  for (int line = 0; line < m_height; ++line) {
    if (m_lineDone[static_cast<std::size_t>(line)] != 0) continue;
    if (!ranges.empty() && ranges.back().last == line - 1)
      ranges.back().last = line;
    else
      ranges.push_back({line, line});
  }
  return ranges;
}

std::vector<DWORD> CHostImage::Pixels() const {
  CAllLineLocks lines(*this);
  std::lock_guard<std::mutex> lock(m_mutex);
  ClearUnpaintedLocked();
  const DWORD* words = m_pixels.get();
  return std::vector<DWORD>(words, words + static_cast<std::size_t>(m_width) * static_cast<std::size_t>(m_height));
}

void CHostImage::ClearUnpaintedLocked() const {
  if (m_unpaintedCleared) return;
  m_unpaintedCleared = true;
  if (m_painted == m_height) return;
  for (int line = 0; line < m_height; ++line)
    if (m_lineDone[static_cast<std::size_t>(line)] == 0)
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
