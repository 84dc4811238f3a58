// Fixed-width integer vocabulary shared by the plugin, the host and the wire
// records. The widths are part of the contract with the host, which reads
// several records in place: never change them.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;   // unsigned 16-bit
using DWORD = std::uint32_t;  // unsigned 32-bit
using BOOL = std::int32_t;    // 32-bit truth value: 1 success, 0 failure
using LONGLONG = std::int64_t;
using WCHAR = char16_t;       // one UTF-16 code unit

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

static_assert(sizeof(WORD) == 2 && sizeof(DWORD) == 4 && sizeof(BOOL) == 4);
static_assert(sizeof(WCHAR) == 2);
