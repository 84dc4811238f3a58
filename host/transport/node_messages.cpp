/*
 * Builds and parses the payloads of node messages. Every Make function starts from Message and
 * adds its fields in a fixed order; the Read functions check kind and size before writing any
 * output, so a false return leaves the outputs as they were. Writer and reader each spell out the
 * layout, so both must change together.
 */
#include "host/transport/node_messages.h"

#include "framework/wire.h"

namespace host {
namespace {

CNodeMessage Message(CMessageKind kind, WORD node) {
  CNodeMessage m;
  m.kind = kind;
  m.wNode = node;
  return m;
}

}  // namespace

CNodeMessage MakeWorkOrderMessage(WORD wPluginId, const CByteArray& workOrder) {
  CNodeMessage m = Message(CMessageKind::kWorkOrder, 0);
  // The plugin id takes the first 2 bytes and the order follows: a 10-byte order makes a 12-byte
  // payload.
  m.data.reserve(2 + static_cast<std::size_t>(workOrder.GetSize()));
  AppendLe(m.data, wPluginId);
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
  AppendLe(m.data, bands);
  // Sent as a whole DWORD, which puts the binding at offsets 8 and 12 and the total at the 16
  // bytes ReadHelloMessage demands.
  AppendLe(m.data, DWORD{offer ? 1u : 0u});
  AppendLe(m.data, binding.cpus);
  AppendLe(m.data, binding.launcherCpus);
  return m;
}

CNodeMessage MakeProgressMessage(WORD node, int index, int percent) {
  CNodeMessage m = Message(CMessageKind::kProgress, node);
  // The casts pin each field to 4 bytes, for the 8 that ReadProgressMessage requires.
  AppendLe(m.data, static_cast<std::int32_t>(index));
  AppendLe(m.data, static_cast<std::int32_t>(percent));
  return m;
}

CNodeMessage MakeElapsedMessage(WORD node, double seconds) {
  CNodeMessage m = Message(CMessageKind::kElapsed, node);
  AppendLe(m.data, seconds);
  return m;
}

CNodeMessage MakeFailedMessage(WORD node, const std::string& text) {
  CNodeMessage m = Message(CMessageKind::kNodeFailed, node);
  m.data.assign(text.begin(), text.end());
  return m;
}

CNodeMessage MakeBareMessage(CMessageKind kind, WORD node) { return Message(kind, node); }

bool ReadWorkOrderMessage(const CNodeMessage& m, WORD* wPluginId, CByteArray* workOrder) {
  // Exactly 2 bytes is valid and gives an empty order; with fewer, the size minus 2 below would
  // wrap.
  if (m.kind != CMessageKind::kWorkOrder || m.data.size() < 2) return false;
  *wPluginId = LoadLe<WORD>(m.data.data());
  workOrder->RemoveAll();
  workOrder->Append(m.data.data() + 2, static_cast<int>(m.data.size() - 2));
  return true;
}

bool ReadHelloMessage(const CNodeMessage& m, DWORD* bands, bool* offer, WorkerBinding* binding) {
  if (m.kind != CMessageKind::kHello || m.data.size() != 16) return false;
  *bands = LoadLe<DWORD>(m.data.data());
  // Only the lowest bit counts, so 3 reads as true and 2 as false; offer and binding may be null,
  // bands may not.
  if (offer != nullptr) *offer = (LoadLe<DWORD>(m.data.data() + 4) & 1u) != 0;
  if (binding != nullptr) *binding = {LoadLe<DWORD>(m.data.data() + 8), LoadLe<DWORD>(m.data.data() + 12)};
  return true;
}

bool ReadProgressMessage(const CNodeMessage& m, int* index, int* percent) {
  if (m.kind != CMessageKind::kProgress || m.data.size() != 8) return false;
  *index = LoadLe<std::int32_t>(m.data.data());
  *percent = LoadLe<std::int32_t>(m.data.data() + 4);
  return true;
}

bool ReadElapsedMessage(const CNodeMessage& m, double* seconds) {
  if (m.kind != CMessageKind::kElapsed || m.data.size() != 8) return false;
  *seconds = LoadLe<double>(m.data.data());
  return true;
}

// The message kind is not seen here, so the caller must pass a band result's payload.
std::optional<BandResultHeader> PeekBandResult(const std::vector<BYTE>& data) {
  BandResultHeader header;
  if (!ReadBandResultHeader(data.data(), data.size(), &header)) return std::nullopt;
  return header;
}

}  // namespace host
