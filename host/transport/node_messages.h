// Building and reading the payloads of the host's own messages (see
// host/transport/transport.h), with the fields codec the plugin's records use
// (framework/wire.h). Readers check the length and return false on a payload
// of the wrong size; they never read past it. A work order's records and a
// band result's header are read by the framework's functions
// (framework/messages.h: CountWorkOrderRecords, ReadBandResultHeader).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/messages.h"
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

// A band result's header (framework/messages.h), read by the framework's
// codec; nothing when the buffer is shorter than the header.
using BandResultHeader = _BAND_RESULT;
std::optional<BandResultHeader> PeekBandResult(const std::vector<BYTE>& data);

}  // namespace host
