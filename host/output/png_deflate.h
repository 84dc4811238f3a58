// A raw deflate encoder of one kind, for the PNG's blocks: matches only at
// distance 1 (runs of one byte value, the matches zlib's run-length
// strategy finds), all of a call's input in one block with its own dynamic
// Huffman codes. About three times as fast as zlib's deflate with that
// strategy, at about the same size for filtered image rows.
//
// Each call's output is a whole number of bytes and refers to nothing
// before it, so that calls on consecutive pieces of a stream, made on any
// threads, join into one raw deflate stream: every piece but the last ends
// as zlib's Z_SYNC_FLUSH ends one (an empty stored block), the last with
// the final block. Thread-safe: no state outside the call.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/types.h"

namespace host {

// Appends the deflated `size` bytes at `in` to *out; `last`: the piece
// ends the stream.
void DeflateRuns(const BYTE* in, std::size_t size, bool last, std::vector<BYTE>* out);

}  // namespace host
