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
// All little-endian. Records are copied to and from buffers with memcpy,
// never read in place, so a buffer needs no alignment; every reader checks
// the buffer's length first and never reads past it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>

#include "fractal/view_params.h"
#include "framework/records.h"
#include "platform/array.h"

static_assert(std::endian::native == std::endian::little, "records are copied as raw little-endian bytes");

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
  std::memcpy(out, buffer.GetData() + offset, sizeof(_WORK_ORDER));
  return true;
}

// Number of records that are wholly present in a work-order buffer.
inline DWORD CompleteWorkOrderRecords(const CByteArray& buffer) {
  return static_cast<DWORD>(static_cast<std::size_t>(buffer.GetSize()) / sizeof(_WORK_ORDER));
}

// Stores `record` as record `index` of a work order sized beforehand to hold
// it (index < buffer size / record size).
inline void WriteWorkOrderRecord(CByteArray& buffer, DWORD index, const _WORK_ORDER& record) {
  std::memcpy(buffer.GetData() + static_cast<std::size_t>(index) * sizeof(_WORK_ORDER), &record, sizeof(_WORK_ORDER));
}
