// RunNode: one band on a worker node, computed stripe by stripe and streamed
// to the master, one band-result message per stripe.
#include <algorithm>
#include <cstring>

#include "fractal/fractal.h"
#include "framework/messages.h"
#include "framework/host.h"
#include "renderer/default_plugin.h"

namespace {

// Finds this execution's record: the first wholly present record whose node
// id and band index match in their low 16 bits. The record count is read from
// the first record; records beyond the buffer's end are not looked at.
bool FindOwnRecord(const CByteArray& workOrder, WORD nodeId, WORD index, _WORK_ORDER* out) {
  for (DWORD i = 0, present = UsableWorkOrderRecords(workOrder); i < present; ++i) {
    _WORK_ORDER record{};
    ReadWorkOrderRecord(workOrder, i, &record);
    if (record.nodeInit.wNodeId == nodeId && record.nodeInit.wIndex == index) {
      *out = record;
      return true;
    }
  }
  return false;
}

// Bounds on what a record may ask of a node. A work order comes from another
// machine, and its numbers size this node's buffers and work directly, so a
// record outside them is refused like a malformed message: no band, nothing
// sent. The master never dispatches anything near them.
//
// Iteration limit 0 .. 524,416: the largest limit for which the colour
// table's band products (4095 x limit) stay within 32 bits, as the colour
// table was first bounded; the table then holds at most 524,417 entries
// (2 MiB). Beyond it a limit of 2^31 - 1 would ask for an 8 GiB table and up
// to 2^31 iterations per pixel; below 0 the table cannot be built at all.
constexpr int kMaxIterationLimit = 524416;
// Width 1 .. 65,536: one line buffer of at most 256 KiB. A width of 0 or
// less gives empty stripes, which no master can use.
constexpr int kMaxWidth = 65536;
// Height 0 .. 2^24: line numbers, also a whole stripe past the last line,
// stay far inside int.
constexpr int kMaxHeight = 1 << 24;
// Stripe lines x width at most 16 Mi colours: a 64 MiB stripe buffer, and as
// much again for the message. A stripe needs at least one line: the running
// flag is read before each line, so a band of empty stripes could not be
// stopped.
constexpr unsigned long long kMaxStripeColours = 16ULL << 20;

bool WithinBounds(const _WORK_ORDER& record) {
  const _VIEW_PARAMS& view = record.view;
  const _NODEINIT& band = record.nodeInit;
  if (view.nMaxIter < 0 || view.nMaxIter > kMaxIterationLimit) return false;
  if (view.nWidth < 1 || view.nWidth > kMaxWidth) return false;
  if (view.nHeight < 0 || view.nHeight > kMaxHeight) return false;
  // A stride of 0 would never leave the band.
  if (band.dwLineStride == 0 || band.dwStripeLines == 0) return false;
  return static_cast<unsigned long long>(band.dwStripeLines) * static_cast<unsigned long long>(view.nWidth) <= kMaxStripeColours;
}

}  // namespace

int CDefaultPlugin::RunNode(_PLUGIN_PARAMS* params) {
  if (params == nullptr) ThrowInvalidArgException("null execution parameters");
  _WORK_ORDER record{};
  const bool found = FindOwnRecord(params->baData, static_cast<WORD>(m_dwNodeId), static_cast<WORD>(params->dwIndex), &record);
  if (found && WithinBounds(record)) {
    const _NODEINIT& band = record.nodeInit;
    _BAND_RESULT header{};
    header.dwBand = band.dwBand;
    header.wNodeId = band.wNodeId;
    header.wIndex = band.wIndex;

    // The shared stopwatch keeps the latest start on the node; this band
    // measures from its own.
    const LONGLONG bandStart = m_stopwatch.Start();

    CSprindaval fractal;
    fractal.m_Params = record.view;
    fractal.InitPalette();
    fractal.InitIterColors();
    const int width = record.view.nWidth;
    // Lines are computed a block at a time and handed over one by one: the
    // running flag is read before each line joins the stripe, and progress
    // is reported per line, as if each were computed alone.
    const DWORD perBlock = LinesPerKernelCall(width);
    CDWordArray block;
    block.SetSize(static_cast<int>(perBlock) * width);

    // Positions in 64 bits: a stride near 2^32 must end the band, not wrap
    // back into it.
    const LONGLONG end = record.view.nHeight;
    const LONGLONG first = band.dwFirstLine;
    const LONGLONG stride = band.dwLineStride;
    const DWORD lines = band.dwStripeLines;
    // Progress divides by the expected line count E = (end - first) / stride
    // x lines: in double precision, the division first, truncated. It is the
    // host's divisor as well as ours: a band whose last stripe reaches past
    // the image computes more lines than E and ends above 100 (band 0 of four
    // at the default size: 200 lines, E = 187, 106), and no percentage is
    // clamped. E is 0 when the band's lines up to the end are fewer than
    // stride / lines; such a band divides by the lines it really computes
    // and ends at 100. In 64 bits: within the bounds above E < 2^48, and a
    // percentage stays below 100 x 2^24, inside int.
    LONGLONG expectedLines = 0;
    if (first < end) {
      expectedLines = static_cast<LONGLONG>(static_cast<double>(end - first) / static_cast<double>(stride) * static_cast<double>(lines));
      if (expectedLines == 0) expectedLines = (end - first + stride - 1) / stride * static_cast<LONGLONG>(lines);
    }

    CDWordArray stripe;
    CByteArray message;
    CStopwatch sendTimer;
    LONGLONG sendMicroseconds = 0;
    LONGLONG computed = 0;
    bool stopped = false;

    for (LONGLONG current = first; current < end && !stopped; current += stride) {
      stripe.RemoveAll();
      for (DWORD i = 0; i < lines && !stopped; i += perBlock) {
        if (m_bRunning.load() == 0) {
          stopped = true;
          break;
        }
        const DWORD count = lines - i < perBlock ? lines - i : perBlock;
        fractal.CalcLines(static_cast<int>(current + i), static_cast<int>(count), block.GetData());
        for (DWORD k = 0; k < count; ++k) {
          if (k > 0 && m_bRunning.load() == 0) {
            stopped = true;
            break;
          }
          stripe.Append(block.GetData() + static_cast<std::size_t>(k) * static_cast<std::size_t>(width), width);
          ++computed;
          const int percent = static_cast<int>((100 * computed) / expectedLines);
          m_pHost->ReportProgress(static_cast<int>(params->dwIndex), percent);
        }
      }
      if (stopped) break;

      sendTimer.Start();
      header.dwPixels = static_cast<DWORD>(stripe.GetSize());
      if (current + stride >= end) {
        header.bLast = 1;
        const LONGLONG elapsed = m_stopwatch.ElapsedMicrosecondsSince(bandStart) - sendMicroseconds;
        const double seconds = static_cast<double>(elapsed) / 1000000.0;
        header.dSeconds = seconds;
        m_dSeconds.store(seconds);
      }
      WriteBandResult(message, header, stripe.GetData());
      m_pHost->SendToMaster(message);
      sendMicroseconds += sendTimer.ElapsedMicroseconds();
      ++header.dwChunk;
    }
  }
  CheckCompletion();
  return 0;
}
