// The local path of RunJob: one part of a render on the master.
#include "fractal/fractal.h"
#include "framework/host.h"
#include "renderer/default_plugin.h"

#include <cstddef>
#include <cstring>
#include <memory>

#include "platform/exceptions.h"

namespace {

// Every field an engine computes with, bit for bit (the reserved word is
// never read).
bool SameView(const _VIEW_PARAMS& a, const _VIEW_PARAMS& b) {
  return std::memcmp(&a, &b, offsetof(_VIEW_PARAMS, dwReserved)) == 0;
}

}  // namespace

const CSprindaval& CDefaultPlugin::LocalEngine(const _VIEW_PARAMS& view, std::unique_ptr<CSprindaval>& own) {
  const CSprindaval* shared = m_sharedEngine.load(std::memory_order_acquire);
  if (shared != nullptr && SameView(shared->m_Params, view)) return *shared;
  own = platform::WithStorage("the fractal engine", [] { return std::make_unique<CSprindaval>(); });
  own->m_Params = view;
  own->InitPalette();
  own->InitIterColors();
  // Only into an empty slot: an engine once published stays until SetupJob,
  // as parts may be computing with it. The release publishes the tables.
  const CSprindaval* expected = nullptr;
  if (shared == nullptr && m_sharedEngine.compare_exchange_strong(expected, own.get(), std::memory_order_acq_rel)) return *own.release();
  return *own;
}

void CDefaultPlugin::RenderLocalPart(const _PLUGIN_PARAMS& params, const _VIEW_PARAMS& view) {
  // No parts: nothing to render and nothing to divide by; the run still ends
  // through the completion check.
  if (params.dwCount == 0) return;

  CStopwatch hostTimer;
  LONGLONG hostMicroseconds = 0;

  // Lines per part; the last part also takes the lines that the division
  // leaves over, so every line of the image belongs to exactly one part.
  const DWORD perPart = static_cast<DWORD>(m_nHeight) / params.dwCount;
  const DWORD first = params.dwIndex * perPart;
  const DWORD end = params.dwIndex == params.dwCount - 1 ? static_cast<DWORD>(m_nHeight) : (params.dwIndex + 1) * perPart;

  // The shared stopwatch keeps the latest start on the object; this part
  // measures from its own.
  const LONGLONG partStart = m_stopwatch.Start();

  // The first parts of a run build the engine (the others wait for none of
  // them); the parts after them share the one published.
  std::unique_ptr<CSprindaval> ownEngine;
  const CSprindaval& fractal = LocalEngine(view, ownEngine);
  // Lines are computed a block at a time (the kernel's set-up is shared by
  // the block's lines) and handed over one by one, each with its own
  // PutLine, as if computed alone; after a PutLine that answers 0 the part
  // stops, and the rest of that block is dropped.
  const DWORD perBlock = LinesPerKernelCall(m_nWidth);
  // Not cleared: CalcLines writes every word of the lines it is given, and
  // only those are handed over.
  const std::size_t blockWords = static_cast<std::size_t>(perBlock) * static_cast<std::size_t>(m_nWidth);
  const std::unique_ptr<DWORD[]> lines =
      platform::WithStorage("the part's lines", [&] { return std::unique_ptr<DWORD[]>(new DWORD[blockWords]); });

  // The part's seconds end with the refused line: the lines of its block
  // after it were computed but never handed over, so their share of the
  // block's time (the block's lines are computed together, so an equal
  // share each) is taken off again.
  CStopwatch blockTimer;
  LONGLONG droppedMicroseconds = 0;
  bool stopped = false;
  // y steps by the lines just computed, so it ends exactly at `end` and never
  // wraps past 2^32 back into the range.
  for (DWORD y = first; y < end && !stopped;) {
    const DWORD count = end - y < perBlock ? end - y : perBlock;
    blockTimer.Start();
    fractal.CalcLines(static_cast<int>(y), static_cast<int>(count), lines.get());
    const LONGLONG blockMicroseconds = blockTimer.ElapsedMicroseconds();
    for (DWORD i = 0; i < count; ++i) {
      const DWORD* const words = lines.get() + static_cast<std::size_t>(i) * static_cast<std::size_t>(m_nWidth);
      hostTimer.Start();
      if (m_pHost->PutLine(static_cast<int>(y + i), m_nWidth, words) == 0) {
        stopped = true;
        droppedMicroseconds = blockMicroseconds * static_cast<LONGLONG>(count - 1 - i) / static_cast<LONGLONG>(count);
        break;
      }
      hostMicroseconds += hostTimer.ElapsedMicroseconds();
    }
    y += count;
  }

  const LONGLONG computeMicroseconds = m_stopwatch.ElapsedMicrosecondsSince(partStart) - hostMicroseconds - droppedMicroseconds;
  const double seconds = static_cast<double>(computeMicroseconds) / 1000000.0;

  if (m_bMaster != 0 && m_bNoReport == 0 && params.dwIndex < static_cast<DWORD>(m_arrReports.GetSize())) {
    _CALCREPORT& entry = m_arrReports[static_cast<int>(params.dwIndex)];
    entry.wNodeId = m_job.wNodeId;
    entry.wIndex = static_cast<WORD>(params.dwIndex);
    entry.dwNodeTag = m_job.dwNodeTag;
    entry.dSeconds = seconds;
  }
}
