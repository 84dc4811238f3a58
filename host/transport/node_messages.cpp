#include "host/transport/node_messages.h"

#include <cstring>

#include "framework/messages.h"

namespace host {
namespace {

void PutU16(std::vector<BYTE>& out, WORD v) {
  out.push_back(static_cast<BYTE>(v));
  out.push_back(static_cast<BYTE>(v >> 8));
}

void PutU32(std::vector<BYTE>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

void PutU64(std::vector<BYTE>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

DWORD GetU32(const BYTE* p) {
  return DWORD{p[0]} | (DWORD{p[1]} << 8) | (DWORD{p[2]} << 16) | (DWORD{p[3]} << 24);
}

WORD GetU16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

std::uint64_t GetU64(const BYTE* p) { return std::uint64_t{GetU32(p)} | (std::uint64_t{GetU32(p + 4)} << 32); }

CNodeMessage Message(CMessageKind kind, WORD node) {
  CNodeMessage m;
  m.kind = kind;
  m.wNode = node;
  return m;
}

}  // namespace

CNodeMessage MakeWorkOrderMessage(WORD wPluginId, const CByteArray& workOrder) {
  CNodeMessage m = Message(CMessageKind::kWorkOrder, 0);
  m.data.reserve(2 + static_cast<std::size_t>(workOrder.GetSize()));
  PutU16(m.data, wPluginId);
  if (workOrder.GetSize() > 0) m.data.insert(m.data.end(), workOrder.GetData(), workOrder.GetData() + workOrder.GetSize());
  return m;
}

CNodeMessage MakeBandResultMessage(WORD node, const CByteArray& bandResult) {
  CNodeMessage m = Message(CMessageKind::kBandResult, node);
  if (bandResult.GetSize() > 0) m.data.assign(bandResult.GetData(), bandResult.GetData() + bandResult.GetSize());
  return m;
}

CNodeMessage MakeHelloMessage(WORD node, DWORD bands, bool offer, WorkerBinding binding) {
  CNodeMessage m = Message(CMessageKind::kHello, node);
  PutU32(m.data, bands);
  PutU32(m.data, offer ? 1u : 0u);
  PutU32(m.data, binding.cpus);
  PutU32(m.data, binding.launcherCpus);
  return m;
}

CNodeMessage MakeProgressMessage(WORD node, int index, int percent) {
  CNodeMessage m = Message(CMessageKind::kProgress, node);
  PutU32(m.data, static_cast<DWORD>(index));
  PutU32(m.data, static_cast<DWORD>(percent));
  return m;
}

CNodeMessage MakeElapsedMessage(WORD node, double seconds) {
  CNodeMessage m = Message(CMessageKind::kElapsed, node);
  std::uint64_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  PutU64(m.data, bits);
  return m;
}

CNodeMessage MakeFailedMessage(WORD node, const std::string& text) {
  CNodeMessage m = Message(CMessageKind::kNodeFailed, node);
  m.data.assign(text.begin(), text.end());
  return m;
}

CNodeMessage MakeBareMessage(CMessageKind kind, WORD node) { return Message(kind, node); }

bool ReadWorkOrderMessage(const CNodeMessage& m, WORD* wPluginId, CByteArray* workOrder) {
  if (m.kind != CMessageKind::kWorkOrder || m.data.size() < 2) return false;
  *wPluginId = GetU16(m.data.data());
  workOrder->RemoveAll();
  workOrder->Append(m.data.data() + 2, static_cast<int>(m.data.size() - 2));
  return true;
}

bool ReadHelloMessage(const CNodeMessage& m, DWORD* bands, bool* offer, WorkerBinding* binding) {
  if (m.kind != CMessageKind::kHello || m.data.size() != 16) return false;
  *bands = GetU32(m.data.data());
  if (offer != nullptr) *offer = (GetU32(m.data.data() + 4) & 1u) != 0;
  if (binding != nullptr) *binding = {GetU32(m.data.data() + 8), GetU32(m.data.data() + 12)};
  return true;
}

bool ReadProgressMessage(const CNodeMessage& m, int* index, int* percent) {
  if (m.kind != CMessageKind::kProgress || m.data.size() != 8) return false;
  *index = static_cast<int>(GetU32(m.data.data()));
  *percent = static_cast<int>(GetU32(m.data.data() + 4));
  return true;
}

bool ReadElapsedMessage(const CNodeMessage& m, double* seconds) {
  if (m.kind != CMessageKind::kElapsed || m.data.size() != 8) return false;
  const std::uint64_t bits = GetU64(m.data.data());
  std::memcpy(seconds, &bits, sizeof bits);
  return true;
}

std::optional<BandResultHeader> PeekBandResult(const std::vector<BYTE>& data) {
  // Offsets of the band result header: dwBand 0, dwChunk 4, wNodeId 8,
  // wIndex 10, bLast 16.
  if (data.size() < 32) return std::nullopt;
  return BandResultHeader{GetU32(data.data()), GetU32(data.data() + 4), GetU16(data.data() + 8), GetU16(data.data() + 10),
                          GetU32(data.data() + 16) == 1};
}

DWORD CountWorkOrderRecords(const CByteArray& workOrder, WORD node) {
  DWORD count = 0;
  _WORK_ORDER record;
  for (DWORD i = 0, n = CompleteWorkOrderRecords(workOrder); i < n; ++i)
    if (ReadWorkOrderRecord(workOrder, i, &record) && record.nodeInit.wNodeId == node) ++count;
  return count;
}

}  // namespace host
