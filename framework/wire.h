// Little-endian fields in byte buffers: what every record and message of the
// node runs is read and written with, the plugin's and the host's alike.
// Values are copied, never read in place, so a buffer needs no alignment;
// the caller has checked that the bytes are there.
#pragma once

#include <bit>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/types.h"

static_assert(std::endian::native == std::endian::little, "records are copied as raw little-endian bytes");

template <typename T>
inline T LoadLe(const BYTE* at) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <typename T>
inline void StoreLe(BYTE* at, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(at, &value, sizeof value);
}

template <typename T>
inline void AppendLe(std::vector<BYTE>& out, const T& value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof value);
  StoreLe(out.data() + at, value);
}
