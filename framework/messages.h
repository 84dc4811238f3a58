// The two messages between master and workers. Both ends are this plugin's
// own code; the host only carries the bytes.
//
// Work order (master -> every worker): N records of 88 bytes back to back.
//   0  dwWorkers   u32  worker nodes (node list length - 1); never read
//   4  dwRecords   u32  N, the same in every record; read from record 0 only
//   8  nodeInit    40   the band's _NODEINIT (dSeconds 0)
//   48 view        40   the _VIEW_PARAMS, the same in every record
//
// Band result (worker -> master), one per stripe: a 32-byte header, then
// dwPixels colour words, line after line.
//   0  dwBand      u32
//   4  dwChunk     u32  stripe number within the band, from 0
//   8  wNodeId     u16
//   10 wIndex      u16
//   12 dwPixels    u32  colours that follow
//   16 bLast       u32  1 in the band's final message
//   20 gap         u32  never read
//   24 dSeconds    f64  the band's seconds; read only when bLast is 1
//   32 colours     4 * dwPixels
//
// All little-endian. Records are copied to and from buffers (framework/wire.h),
// never read in place, so a buffer needs no alignment; every reader checks
// the buffer's length first and never reads past it. The functions below
// are the one reading of these bytes: the worker, the collector and the
// host all go through them.
#pragma once

#include <algorithm>
#include <cstddef>

#include "framework/view_params.h"
#include "framework/records.h"
#include "framework/wire.h"
#include "platform/array.h"

struct _WORK_ORDER {
  DWORD dwWorkers;
  DWORD dwRecords;
  _NODEINIT nodeInit;
  _VIEW_PARAMS view;
};
static_assert(sizeof(_WORK_ORDER) == 88);
static_assert(offsetof(_WORK_ORDER, dwWorkers) == 0);
static_assert(offsetof(_WORK_ORDER, dwRecords) == 4);
static_assert(offsetof(_WORK_ORDER, nodeInit) == 8);
static_assert(offsetof(_WORK_ORDER, view) == 48);

struct _BAND_RESULT {
  DWORD dwBand;
  DWORD dwChunk;
  WORD wNodeId;
  WORD wIndex;
  DWORD dwPixels;
  BOOL bLast;
  DWORD dwGap;
  double dSeconds;
};
static_assert(sizeof(_BAND_RESULT) == 32);
static_assert(offsetof(_BAND_RESULT, dwBand) == 0);
static_assert(offsetof(_BAND_RESULT, dwChunk) == 4);
static_assert(offsetof(_BAND_RESULT, wNodeId) == 8);
static_assert(offsetof(_BAND_RESULT, wIndex) == 10);
static_assert(offsetof(_BAND_RESULT, dwPixels) == 12);
static_assert(offsetof(_BAND_RESULT, bLast) == 16);
static_assert(offsetof(_BAND_RESULT, dwGap) == 20);
static_assert(offsetof(_BAND_RESULT, dSeconds) == 24);

inline constexpr int kWorkOrderRecordSize = sizeof(_WORK_ORDER);
inline constexpr int kBandResultHeaderSize = sizeof(_BAND_RESULT);

// Copies record `index` of a work order; false when the buffer does not hold
// the whole record.
inline bool ReadWorkOrderRecord(const CByteArray& buffer, DWORD index, _WORK_ORDER* out) {
  const std::size_t size = static_cast<std::size_t>(buffer.GetSize());
  const std::size_t offset = static_cast<std::size_t>(index) * sizeof(_WORK_ORDER);
  if (offset > size || size - offset < sizeof(_WORK_ORDER)) return false;
  *out = LoadLe<_WORK_ORDER>(buffer.GetData() + offset);
  return true;
}

// Number of records that are wholly present in a work-order buffer.
inline DWORD CompleteWorkOrderRecords(const CByteArray& buffer) {
  return static_cast<DWORD>(static_cast<std::size_t>(buffer.GetSize()) / sizeof(_WORK_ORDER));
}

// The records a reader looks at: as many as record 0 announces (dwRecords),
// at most the wholly present ones; none when the count itself is cut off.
inline DWORD UsableWorkOrderRecords(const CByteArray& buffer) {
  constexpr std::size_t kCountEnd = offsetof(_WORK_ORDER, dwRecords) + sizeof(DWORD);
  if (static_cast<std::size_t>(buffer.GetSize()) < kCountEnd) return 0;
  const DWORD announced = LoadLe<DWORD>(buffer.GetData() + offsetof(_WORK_ORDER, dwRecords));
  return std::min(announced, CompleteWorkOrderRecords(buffer));
}

// Of the usable records, those whose band runs on `node`.
inline DWORD CountWorkOrderRecords(const CByteArray& buffer, WORD node) {
  DWORD count = 0;
  _WORK_ORDER record;
  for (DWORD i = 0, n = UsableWorkOrderRecords(buffer); i < n; ++i)
    if (ReadWorkOrderRecord(buffer, i, &record) && record.nodeInit.wNodeId == node) ++count;
  return count;
}

// Stores `record` as record `index` of a work order sized beforehand to hold
// it (index < buffer size / record size).
inline void WriteWorkOrderRecord(CByteArray& buffer, DWORD index, const _WORK_ORDER& record) {
  StoreLe(buffer.GetData() + static_cast<std::size_t>(index) * sizeof(_WORK_ORDER), record);
}

// Copies the header of a band result; false when the buffer is shorter than
// the header. The colours it announces may still be missing.
inline bool ReadBandResultHeader(const BYTE* data, std::size_t size, _BAND_RESULT* out) {
  if (size < sizeof(_BAND_RESULT)) return false;
  *out = LoadLe<_BAND_RESULT>(data);
  return true;
}
inline bool ReadBandResultHeader(const CByteArray& buffer, _BAND_RESULT* out) {
  return ReadBandResultHeader(buffer.GetData(), static_cast<std::size_t>(buffer.GetSize()), out);
}

// Whether the buffer holds the dwPixels colours its header announces.
inline bool HoldsBandResultColours(std::size_t size, const _BAND_RESULT& header) {
  return size >= sizeof(_BAND_RESULT) && (size - sizeof(_BAND_RESULT)) / 4 >= header.dwPixels;
}

// The final stripe of its band: bLast is not 0.
inline bool IsFinalStripe(const _BAND_RESULT& header) { return header.bLast != 0; }

// The band result of one stripe in `message`, resized to hold it: `header`,
// then its dwPixels colours from `colours`.
inline void WriteBandResult(CByteArray& message, const _BAND_RESULT& header, const DWORD* colours) {
  message.SetSize(kBandResultHeaderSize + 4 * static_cast<int>(header.dwPixels));
  StoreLe(message.GetData(), header);
  if (header.dwPixels > 0)
    std::memcpy(message.GetData() + kBandResultHeaderSize, colours, 4 * static_cast<std::size_t>(header.dwPixels));
}
