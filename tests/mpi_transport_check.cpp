// Run under mpirun with 3 or more ranks by mpi_e2e_test: the MPI transport
// on its own, without the plugin. Rank 0 broadcasts a 1 MB work order that
// every worker checks byte for byte; every worker sends from four threads
// at once, through a send queue of two places (so that senders block), a
// numbered run of small progress messages with stripe-sized band results
// among them; the master checks that each thread's run arrives complete,
// in order, unchanged and under the right node id. Then the normal end
// (goodbye, release, MPI_Finalize). Prints "transport checks passed" on
// rank 0 and exits 0; a failed check prints it and exits 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/transport/mpi/mpi_transport.h"
#include "host/transport/node_messages.h"

namespace {

using namespace std::chrono_literals;
using host::CMessageKind;
using host::CNodeMessage;
using host::CReceiveStatus;

constexpr int kThreads = 4;
constexpr int kMessagesPerThread = 300;
constexpr int kBandResultEvery = 10;       // every tenth message is stripe-sized
constexpr std::size_t kStripeBytes = 250032;  // 32-byte header and 50 lines of 1250 colours
constexpr std::size_t kWorkOrderBytes = 1000000;

[[noreturn]] void Fail(int rank, const std::string& what) {
  std::fprintf(stderr, "rank %d: check failed: %s\n", rank, what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

BYTE WorkOrderByte(std::size_t i) { return static_cast<BYTE>(i * 7 + 3); }
BYTE StripeByte(int thread, int seq, std::size_t i) { return static_cast<BYTE>(i * 13 + static_cast<std::size_t>(thread * 31 + seq)); }

void PutU32(std::vector<BYTE>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<BYTE>(v >> (8 * i));
}
std::uint32_t GetU32(const std::vector<BYTE>& in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
  return v;
}

// Message `seq` of `thread`: a progress message (index = thread, percent =
// seq), or a band result whose first 8 bytes are thread and seq.
CNodeMessage Numbered(WORD node, int thread, int seq) {
  if (seq % kBandResultEvery != kBandResultEvery - 1) return host::MakeProgressMessage(node, thread, seq);
  CNodeMessage m;
  m.kind = CMessageKind::kBandResult;
  m.wNode = node;
  m.data.resize(kStripeBytes);
  for (std::size_t i = 8; i < kStripeBytes; ++i) m.data[i] = StripeByte(thread, seq, i);
  PutU32(m.data, 0, static_cast<std::uint32_t>(thread));
  PutU32(m.data, 4, static_cast<std::uint32_t>(seq));
  return m;
}

void RunMaster(host::CMpiTransport& transport) {
  host::CMasterEndpoint& master = transport.Master();
  const int workers = transport.Size() - 1;
  const std::vector<WORD> ids = master.WorkerIds();
  if (static_cast<int>(ids.size()) != workers) Fail(0, "WorkerIds has " + std::to_string(ids.size()) + " entries");
  for (int w = 0; w < workers; ++w)
    if (ids[static_cast<std::size_t>(w)] != w + 1) Fail(0, "WorkerIds is not 1..W in order");

  CByteArray order;
  std::vector<BYTE> bytes(kWorkOrderBytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = WorkOrderByte(i);
  order.Append(bytes.data(), static_cast<int>(bytes.size()));
  master.Broadcast(host::MakeWorkOrderMessage(1000, order));

  std::map<int, std::vector<int>> next;  // worker -> next seq per thread
  for (int w = 1; w <= workers; ++w) next[w].assign(kThreads, 0);
  int done = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (done < workers) {
    if (std::chrono::steady_clock::now() > deadline) Fail(0, "the workers' messages did not all come within 60 s");
    CNodeMessage m;
    const CReceiveStatus status = master.Receive(100ms, &m);
    if (status == CReceiveStatus::kClosed) Fail(0, "the transport closed: " + master.ClosedReason());
    if (status != CReceiveStatus::kMessage) continue;
    const int w = m.wNode;
    if (w < 1 || w > workers) Fail(0, "a message from node " + std::to_string(w));
    if (m.kind == CMessageKind::kNodeDone) {
      for (int t = 0; t < kThreads; ++t)
        if (next[w][static_cast<std::size_t>(t)] != kMessagesPerThread)
          Fail(0, "node " + std::to_string(w) + " said done before all of thread " + std::to_string(t) + "'s messages");
      ++done;
      continue;
    }
    int thread = -1, seq = -1;
    if (m.kind == CMessageKind::kProgress) {
      if (!host::ReadProgressMessage(m, &thread, &seq)) Fail(0, "a malformed progress message");
    } else if (m.kind == CMessageKind::kBandResult) {
      if (m.data.size() != kStripeBytes) Fail(0, "a band result of " + std::to_string(m.data.size()) + " bytes");
      thread = static_cast<int>(GetU32(m.data, 0));
      seq = static_cast<int>(GetU32(m.data, 4));
      for (std::size_t i = 8; i < kStripeBytes; ++i)
        if (m.data[i] != StripeByte(thread, seq, i)) Fail(0, "band result bytes changed in transit");
    } else {
      Fail(0, "an unexpected message kind " + std::to_string(static_cast<int>(m.kind)));
    }
    if (thread < 0 || thread >= kThreads) Fail(0, "a message of thread " + std::to_string(thread));
    int& expected = next[w][static_cast<std::size_t>(thread)];
    if (seq != expected)
      Fail(0, "node " + std::to_string(w) + " thread " + std::to_string(thread) + ": message " + std::to_string(seq) +
                  " came where " + std::to_string(expected) + " was due");
    ++expected;
  }
}

void RunWorker(host::CMpiTransport& transport) {
  host::CWorkerEndpoint& worker = transport.Worker();
  const int rank = transport.Rank();
  if (worker.NodeId() != rank) Fail(rank, "NodeId is not the rank");
  CNodeMessage m;
  if (worker.Receive(30s, &m) != CReceiveStatus::kMessage) Fail(rank, "no work order within 30 s");
  WORD pluginId = 0;
  CByteArray order;
  if (!host::ReadWorkOrderMessage(m, &pluginId, &order) || pluginId != 1000) Fail(rank, "not the work order");
  if (order.GetSize() != static_cast<int>(kWorkOrderBytes)) Fail(rank, "a work order of " + std::to_string(order.GetSize()) + " bytes");
  for (int i = 0; i < order.GetSize(); ++i)
    if (order[i] != WorkOrderByte(static_cast<std::size_t>(i))) Fail(rank, "work order bytes changed in transit");

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int seq = 0; seq < kMessagesPerThread; ++seq) worker.Send(Numbered(worker.NodeId(), t, seq));
    });
  for (std::thread& t : threads) t.join();
  worker.Send(host::MakeBareMessage(CMessageKind::kNodeDone, worker.NodeId()));
  for (;;) {
    const CReceiveStatus status = worker.Receive(30s, &m);
    if (status != CReceiveStatus::kMessage) Fail(rank, "no kFinish within 30 s");
    if (m.kind == CMessageKind::kFinish) break;
  }
}

}  // namespace

int main() {
  host::MpiTransportSettings settings;
  settings.sendCapacity = 2;
  std::string error;
  bool hung = false;
  const auto transport = host::CMpiTransport::Start(settings, &error, &hung);
  if (!transport) Fail(-1, "the transport did not start: " + error);
  if (transport->Size() < 3) Fail(transport->Rank(), "needs at least 3 ranks");
  if (transport->Rank() == 0)
    RunMaster(*transport);
  else
    RunWorker(*transport);
  const host::MpiFinishResult end = transport->Finish(10s);
  if (!end.finalized) Fail(transport->Rank(), "the end did not finalize: " + end.error);
  if (transport->Rank() == 0) std::printf("transport checks passed\n");
  return 0;
}
