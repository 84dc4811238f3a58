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
// What a worker process may run on: the CPUs of its own affinity and those
// of the process that launched it (0: not known, as for in-process nodes).
// Fewer than the launcher's means the launcher bound it (mpirun binds a
// rank to one core for two ranks or fewer).
struct WorkerBinding {
  DWORD cpus = 0;
  DWORD launcherCpus = 0;
  bool Limited() const { return cpus > 0 && launcherCpus > cpus; }
};

// offer: the count is what the node could run (its hardware threads), and
// the master may give it fewer bands; otherwise the count was named.
// Payload, 16 bytes little-endian: bands u32, flags u32 (bit 0: offer),
// binding.cpus u32, binding.launcherCpus u32.
CNodeMessage MakeHelloMessage(WORD node, DWORD bands, bool offer = false, WorkerBinding binding = {});
CNodeMessage MakeProgressMessage(WORD node, int index, int percent);
CNodeMessage MakeElapsedMessage(WORD node, double seconds);
CNodeMessage MakeFailedMessage(WORD node, const std::string& text);
CNodeMessage MakeBareMessage(CMessageKind kind, WORD node);

bool ReadWorkOrderMessage(const CNodeMessage& m, WORD* wPluginId, CByteArray* workOrder);
bool ReadHelloMessage(const CNodeMessage& m, DWORD* bands, bool* offer = nullptr, WorkerBinding* binding = nullptr);
bool ReadProgressMessage(const CNodeMessage& m, int* index, int* percent);
bool ReadElapsedMessage(const CNodeMessage& m, double* seconds);

// A band result's header (framework/messages.h), read by the framework's
// codec; nothing when the buffer is shorter than the header.
using BandResultHeader = _BAND_RESULT;
std::optional<BandResultHeader> PeekBandResult(const std::vector<BYTE>& data);

}  // namespace host
