// The image the host keeps for a run: width x height colour words (bits
// 16-23 red, 8-15 green, 0-7 blue, 24-31 zero) and which lines were painted.
//
// Begin sizes the image (BeginImage); PutLine copies one line. A line
// outside 0 .. height-1, with a width other than the image's, or without
// colours is not painted: it is counted as stray and otherwise ignored.
// Lines never painted read as black (0).
// Thread-safe: the executions of a run paint from several threads at once.
//
// Begin does not touch the pixel storage: each page is first written by the
// PutLine that paints it, on the painting thread, so a fresh process does
// not spend the start of a render clearing 3.75 MB of pages on one thread.
//
// PutLine takes no lock that every painting thread shares, and writes no
// word that they share but the line's painted mark: it copies the line
// under one of a set of line locks (a hash of the line, each a spin lock on
// a cache line of its own), so that a reader holding the lock never sees
// half a repaint, and then sets the line's mark. Width, height and storage are
// read without a lock: Begin must not run while lines are being painted
// (the run's set-up calls it before any part starts). Locks are taken line
// locks first (in ascending order), then the image's lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/critical_section.h"
#include "platform/spin_wait.h"
#include "platform/thread_annotations.h"
#include "platform/types.h"

namespace host {

// An inclusive range of line numbers.
struct LineRange {
  int first;
  int last;
  bool operator==(const LineRange&) const = default;
};

class CHostImage {
 public:
  // Largest image the host accepts from BeginImage.
  static constexpr int kMaxSide = 1 << 15;
  static constexpr std::int64_t kMaxPixels = std::int64_t{1} << 26;

  // False (and nothing changes) for a size outside 1..kMaxSide per side or
  // above kMaxPixels in all.
  bool Begin(int width, int height);
  // True when the line was painted.
  bool PutLine(int line, int width, const DWORD* colours);

  int Width() const;
  int Height() const;
  bool Begun() const;
  int PaintedLines() const;   // distinct lines painted at least once
  int StrayLines() const;     // PutLine calls ignored
  int Repaints() const;       // lines painted again after their first paint
  // Calls read(words) with lines first .. first + count - 1 in place
  // (count x width words, line after line) if every one of them has been
  // painted, holding their line locks, so that no repaint changes them
  // meanwhile (PutLine of lines that share those locks waits: keep read
  // short); false (read not called) if not. Takes no lock every reader
  // shares: readers of lines with distinct locks read at once. Like
  // PutLine, not while Begin runs.
  template <typename Read>
  bool ReadLinesIfPainted(int first, int count, Read read) const {
    if (first < 0 || count < 0 || first > m_height - count) return false;
    CLineLocks held(*this, first, count);
    if (!LinesPainted(first, count)) return false;
    read(static_cast<const DWORD*>(m_pixels.get()) + static_cast<std::size_t>(first) * static_cast<std::size_t>(m_width));
    return true;
  }
  // Whether lines first .. first + count - 1 have all been painted; takes
  // no lock, for threads that poll (a true answer stays true until Begin).
  bool LinesPainted(int first, int count) const;
  std::vector<LineRange> UnpaintedRanges() const;
  // A copy of the colour words, line after line.
  std::vector<DWORD> Pixels() const;
  // For an image that is no longer read: gives its pixels' memory back to
  // the system on a thread of its own, which then frees it, so that a
  // process about to end does not give those pages back one by one in its
  // exit (about 0.7 us a page on a virtual machine: 0.6 ms for a 3.75 MB
  // image), while the caller goes on. The image is as before Begin
  // afterwards. Where no thread can be started, the memory is freed at once.
  void GiveBackAside();
  // Calls read(words) with the colour words in place, line after line,
  // while holding the image's lock (no PutLine changes them meanwhile).
  template <typename Read>
  void ReadPixels(Read read) const {
    CAllLineLocks lines(*this);
    CSingleLock lock(m_lock);
    ClearUnpaintedLocked();
    read(static_cast<const DWORD*>(m_pixels.get()));
  }

 private:
  // 32: a reader holds all of them at once, and ThreadSanitizer follows at
  // most 64 locks held by one thread.
  static constexpr int kLineLocks = 32;

  // Holds every line lock for its life.
  class CAllLineLocks {
   public:
    // The analysis follows no lock of an array taken in a loop.
    explicit CAllLineLocks(const CHostImage& image) SPR_NO_THREAD_SAFETY_ANALYSIS : m_image(image) {
      for (auto& l : m_image.m_lineLocks) l.lock.Enter();
    }
    ~CAllLineLocks() SPR_NO_THREAD_SAFETY_ANALYSIS {
      for (auto& l : m_image.m_lineLocks) l.lock.Leave();
    }
    CAllLineLocks(const CAllLineLocks&) = delete;
    CAllLineLocks& operator=(const CAllLineLocks&) = delete;

   private:
    const CHostImage& m_image;
  };

  // Holds the line locks of lines first .. first + count - 1 (taken in
  // ascending order) for its life.
  class CLineLocks {
   public:
    CLineLocks(const CHostImage& image, int first, int count) SPR_NO_THREAD_SAFETY_ANALYSIS;
    ~CLineLocks() SPR_NO_THREAD_SAFETY_ANALYSIS;
    CLineLocks(const CLineLocks&) = delete;
    CLineLocks& operator=(const CLineLocks&) = delete;

   private:
    const CHostImage& m_image;
    std::array<bool, kLineLocks> m_held{};
  };

  // Gives lines never painted their black, once (the storage starts
  // uninitialised). Needs every line lock and the image's lock.
  void ClearUnpaintedLocked() const;
  // The line lock of `line`: lines 32 apart (the same line of parts of
  // eight lines four parts apart, painted at once) take different ones.
  static std::size_t LineLockOf(int line);
  // Lines whose mark is set, of the first `height`.
  int CountMarks(int height) const;

  // A line lock alone on its cache line: the painting threads take
  // different ones at once. Held for one line's copy, so a spin lock: a
  // painting thread that finds it taken does not sleep.
  struct alignas(64) LineLock {
    mutable platform::CSpinLock lock;
  };

  mutable std::array<LineLock, kLineLocks> m_lineLocks;
  // Begin's: the size and storage (also read by PutLine without it, see
  // above) and the clearing of unpainted lines.
  mutable CCriticalSection m_lock;
  int m_width = 0;
  int m_height = 0;
  std::unique_ptr<DWORD[]> m_pixels;
  mutable bool m_unpaintedCleared = false;
  // Counted by the painting threads; rare (a misbehaving plugin's).
  std::atomic<int> m_stray{0};
  std::atomic<int> m_repaints{0};
  // One mark a line, set (release) by the PutLine that first paints it,
  // after its words are in place and under its line lock; sized by Begin.
  std::unique_ptr<std::atomic<std::uint8_t>[]> m_linePainted;
  std::atomic<int> m_linePaintedLength{0};  // the marks m_linePainted holds: the height once begun
};

// "748-749", "5", "0-9, 20-29": for messages.
std::string DescribeRanges(const std::vector<LineRange>& ranges);

}  // namespace host
