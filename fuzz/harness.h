// The fuzz harnesses. Each takes one input of arbitrary bytes, drives the
// plugin with it the way a host would and aborts on any broken invariant
// (FUZZ_CHECK), so that libFuzzer reports it like a crash. The same functions
// back the libFuzzer targets (the clang fuzz tree) and the replay of the
// committed seed corpus and regression inputs (the plain and ASan trees).
//
// Input formats:
//   band_result  byte 0 picks a master layout (modulo the layout count); then
//                messages, each a u16 little-endian length and that many
//                bytes (a length beyond the input's end takes what is left).
//   work_order   the whole input is the work order of one worker execution
//                on node kWorkerNodeId with index kWorkerIndex.
//   preset_text  the whole input is a master execution's preset text bytes.
//   png_deflate  byte 0 bit 0: the pieces are wrapped as a zlib stream (else
//                raw deflate); byte 1 modulo 16, plus 1: the piece count n;
//                then n - 1 u16 little-endian piece lengths (a length beyond
//                what is left takes what is left, so later pieces may be
//                empty); the last piece, which ends the stream, is the rest.
//                Header bytes past the input's end read as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/types.h"

class CDefaultPlugin;
class CPluginHost;

namespace fuzz {

int BandResultInput(const std::uint8_t* data, std::size_t size);
int WorkOrderInput(const std::uint8_t* data, std::size_t size);
int PresetTextInput(const std::uint8_t* data, std::size_t size);
int PngDeflateInput(const std::uint8_t* data, std::size_t size);

// A master's image and band layout. Small images keep band results short
// enough for a fuzzer to reshape; several layouts have more bands than
// stripes, and heights that are not a multiple of the stripe height.
struct MasterLayout {
  int width;
  int height;
  int stripeLines;
  std::vector<DWORD> bandsPerNode;  // worker w: node id kFirstWorkerId + w
};
const std::vector<MasterLayout>& MasterLayouts();

inline constexpr WORD kFirstWorkerId = 100;
inline constexpr DWORD kFirstWorkerTag = 0xA000;

// Gives the master its image geometry and host, sets up the job and runs the
// dispatching execution with the whole-figure preset; the host's
// SendToNodes receives the work order.
void DispatchLayout(CDefaultPlugin& master, CPluginHost& host, const MasterLayout& layout);

// The worker harness's identity: node 100, the node's first band.
inline constexpr DWORD kWorkerNodeId = 100;
inline constexpr DWORD kWorkerIndex = 0;
// Work caps of one worker input: the host stops the execution after this many
// lines, and records the worker accepts have their iteration limit lowered so
// that a line costs at most this many iterations.
inline constexpr int kWorkerLineCap = 8;
inline constexpr long long kWorkerLineBudget = 1 << 15;

[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fuzz::CheckFailed(#condition, __FILE__, __LINE__))
