// Building and reading the payloads of the host's own messages (see
// host/transport/transport.h). Readers check the length and return false on a payload
// of the wrong size; they never read past it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host/transport/transport.h"
#include "platform/array.h"
#include "platform/types.h"

namespace host {

CNodeMessage MakeWorkOrderMessage(WORD wPluginId, const CByteArray& workOrder);
CNodeMessage MakeBandResultMessage(WORD node, const CByteArray& bandResult);
// offer: the count is what the node could run (its hardware threads), and
// the master may give it fewer bands; otherwise the count was named.
CNodeMessage MakeHelloMessage(WORD node, DWORD bands, bool offer = false);
CNodeMessage MakeProgressMessage(WORD node, int index, int percent);
CNodeMessage MakeElapsedMessage(WORD node, double seconds);
CNodeMessage MakeFailedMessage(WORD node, const std::string& text);
CNodeMessage MakeBareMessage(CMessageKind kind, WORD node);

bool ReadWorkOrderMessage(const CNodeMessage& m, WORD* wPluginId, CByteArray* workOrder);
bool ReadHelloMessage(const CNodeMessage& m, DWORD* bands, bool* offer = nullptr);
bool ReadProgressMessage(const CNodeMessage& m, int* index, int* percent);
bool ReadElapsedMessage(const CNodeMessage& m, double* seconds);

// What the master needs of a band result's 32-byte header to tell which
// bands have delivered their final stripe; nothing when the buffer is
// shorter than the header.
struct BandResultHeader {
  DWORD dwBand;
  DWORD dwChunk;
  WORD wNodeId;
  WORD wIndex;
  bool bLast;
};
std::optional<BandResultHeader> PeekBandResult(const std::vector<BYTE>& data);

// The records of a work order (88 bytes each; a cut last one does not
// count) whose band belongs to `node`: the bands the master gave it.
DWORD CountWorkOrderRecords(const CByteArray& workOrder, WORD node);

}  // namespace host
