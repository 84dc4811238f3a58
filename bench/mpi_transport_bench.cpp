// Run under mpirun by bench/mpi_bench.sh, once per measurement:
//
//   mpi_transport_bench queue  T N   the plugin's traffic through CMpiTransport:
//                                    on every worker T threads send N stripes
//                                    each (50 progress messages, then one
//                                    250,032-byte band result), handed to the
//                                    one communication thread;
//   mpi_transport_bench direct T N   the same traffic with every thread calling
//                                    MPI_Send itself (MPI_THREAD_MULTIPLE), the
//                                    master in blocking matched probes;
//   mpi_transport_bench idle S       the transport started and nothing sent for
//                                    S seconds;
//   mpi_transport_bench idle-blocking S
//                                    every worker waiting S seconds in a
//                                    blocking MPI_Recv instead.
//
// Traffic modes print "seconds X" on rank 0: from the go message to the last
// worker's done, measured at the master. Idle modes print "rank R cpu P":
// the process's CPU time over the idle window in percent of one core (idle:
// every rank; idle-blocking: the workers).
#include <mpi.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/transport/mpi/mpi_transport.h"
#include "host/transport/node_messages.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTag = 0x5350;  // the transport's own tag, for a like-for-like wire
constexpr int kLinesPerStripe = 50;
constexpr std::size_t kStripeBytes = 250032;

// Exits with status 2. Being [[noreturn]], it lets main end on a Die call with no return value
// after it.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "mpi_transport_bench: %s\n", what.c_str());
  std::exit(2);
}

// User plus system time of the whole process since it started, all threads together, so a
// communication thread's polling counts too. Callers take two readings and use the difference.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Rank 0 sends the go and counts what arrives; every other rank waits for the go, sends its
// traffic and reports done. Both roles then meet at Finish.
int RunQueue(int threads, int stripes) {
  std::string error;
  bool hung = false;
  auto transport = host::CMpiTransport::Start(host::MpiTransportSettings{}, &error, &hung);
  if (!transport) Die(error);
  // Rank 0 only receives, so it is not a worker. With a single process this is 0 and the receive
  // loop below is never entered.
  const int workers = transport->Size() - 1;
  if (transport->Rank() == 0) {
    host::CMasterEndpoint& master = transport->Master();
    // Started before the broadcast, so the go message's own travel is part of the figure.
    const auto start = Clock::now();
    master.Broadcast(host::MakeBareMessage(host::CMessageKind::kWorkOrder, 0));
    int done = 0;
    long messages = 0;
    while (done < workers) {
      host::CNodeMessage m;
      const auto status = master.Receive(1s, &m);
      if (status == host::CReceiveStatus::kClosed) Die("closed: " + master.ClosedReason());
      if (status != host::CReceiveStatus::kMessage) continue;
      // Done messages count as well: with 2 workers, T = 4 and N = 10 each worker sends 4 * 10 *
      // 51 + 1 = 2041 messages, 4082 in all.
      ++messages;
      if (m.kind == host::CMessageKind::kNodeDone) ++done;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds %.6f messages %ld\n", seconds, messages);
  } else {
    host::CWorkerEndpoint& worker = transport->Worker();
    host::CNodeMessage m;
    // The first message of any kind is the go; a second without one just waits again.
    while (worker.Receive(1s, &m) != host::CReceiveStatus::kMessage) {
    }
    // Filled once, before the threads start, and sent by all of them from this one object.
    host::CNodeMessage stripe;
    stripe.kind = host::CMessageKind::kBandResult;
    stripe.data.assign(kStripeBytes, 0x5A);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        // t is captured by value because the loop variable changes while the threads start; the
        // rest is by reference and outlives them, since they are joined below.
        for (int s = 0; s < stripes; ++s) {
          for (int l = 0; l < kLinesPerStripe; ++l) worker.Send(host::MakeProgressMessage(worker.NodeId(), t, l));
          worker.Send(stripe);
        }
      });
    // Joined first, so that done is handed over only after every Send of the pool has returned.
    // The master stops its clock at the last done.
    for (std::thread& p : pool) p.join();
    worker.Send(host::MakeBareMessage(host::CMessageKind::kNodeDone, worker.NodeId()));
    // Reads on until the finish message, or leaves at the first receive that brings no message, so
    // a quiet second also leads on to Finish.
    while (worker.Receive(1s, &m) == host::CReceiveStatus::kMessage && m.kind != host::CMessageKind::kFinish) {
    }
  }
  const auto end = transport->Finish(10s);
  if (!end.finalized) Die("no clean end: " + end.error);
  return 0;
}

int RunDirect(int threads, int stripes) {
  int provided = 0;
  // The workers' threads call MPI_Send at the same time, which only MPI_THREAD_MULTIPLE permits.
  // The standard orders the thread levels, so a plain < finds a library that gives less.
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_MULTIPLE, &provided);
  if (provided < MPI_THREAD_MULTIPLE) Die("the MPI library does not give MPI_THREAD_MULTIPLE");
  int rank = 0, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int workers = size - 1;
  const BYTE kProgress = static_cast<BYTE>(host::CMessageKind::kProgress);
  // A named constant rather than a cast at the call, since MPI_Send needs an address to read the
  // byte from.
  const BYTE kDone = static_cast<BYTE>(host::CMessageKind::kNodeDone);
  if (rank == 0) {
    const auto start = Clock::now();
    BYTE go = 1;
    for (int r = 1; r < size; ++r) MPI_Send(&go, 1, MPI_BYTE, r, kTag, MPI_COMM_WORLD);
    int done = 0;
    long messages = 0;
    std::vector<BYTE> buffer;
    while (done < workers) {
      MPI_Message message;
      MPI_Status status;
      // Message sizes differ, so the size is probed first. A matched probe also takes the message
      // out of matching, so the MPI_Mrecv below gets exactly the one that was measured.
      MPI_Mprobe(MPI_ANY_SOURCE, kTag, MPI_COMM_WORLD, &message, &status);
      int count = 0;
      MPI_Get_count(&status, MPI_BYTE, &count);
      // Shrinking a vector keeps its capacity, so after the first band result the small messages
      // between the large ones cause no new allocation.
      buffer.resize(static_cast<std::size_t>(count));
      MPI_Mrecv(buffer.data(), count, MPI_BYTE, &message, MPI_STATUS_IGNORE);
      ++messages;
      // A done is the kind byte alone. The count is tested first, so buffer[0] is read only when
      // there is a byte to read.
      if (count == 1 && buffer[0] == kDone) ++done;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("seconds %.6f messages %ld\n", seconds, messages);
  } else {
    BYTE go = 0;
    MPI_Recv(&go, 1, MPI_BYTE, 0, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    // One byte for the kind, then the same fill as in queue mode: 250,033 bytes on the wire. The
    // threads only read it, so they can share it.
    std::vector<BYTE> stripe(1 + kStripeBytes, 0x5A);
    stripe[0] = static_cast<BYTE>(host::CMessageKind::kBandResult);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        for (int s = 0; s < stripes; ++s) {
          for (int l = 0; l < kLinesPerStripe; ++l) {
            // Built anew for each line with the same helper as in queue mode, then flattened to
            // kind byte plus data, so making the message is part of the measured cost here too.
            const host::CNodeMessage m = host::MakeProgressMessage(static_cast<WORD>(rank), t, l);
            std::vector<BYTE> bytes(1 + m.data.size());
            bytes[0] = kProgress;
            std::memcpy(bytes.data() + 1, m.data.data(), m.data.size());
            MPI_Send(bytes.data(), static_cast<int>(bytes.size()), MPI_BYTE, 0, kTag, MPI_COMM_WORLD);
          }
          MPI_Send(stripe.data(), static_cast<int>(stripe.size()), MPI_BYTE, 0, kTag, MPI_COMM_WORLD);
        }
      });
    for (std::thread& p : pool) p.join();
    // MPI keeps the order of messages from one sender with the same tag and communicator, so a
    // done sent after the join reaches the master behind all of this rank's stripes.
    MPI_Send(&kDone, 1, MPI_BYTE, 0, kTag, MPI_COMM_WORLD);
  }
  MPI_Finalize();
  return 0;
}

int RunIdle(double seconds) {
  std::string error;
  bool hung = false;
  auto transport = host::CMpiTransport::Start(host::MpiTransportSettings{}, &error, &hung);
  if (!transport) Die(error);
  // Read after Start has returned, so the cost of starting up stays out of the idle window.
  const double cpu0 = CpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // Measured rather than taken from the argument, because sleep_for may last longer than asked.
  // 0.05 s of CPU time over 10 s of wall time prints as 0.50.
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("rank %d cpu %.2f\n", transport->Rank(), 100.0 * (CpuSeconds() - cpu0) / wall);
  // Flushed before Finish, so the figure is out even if the shutdown takes long or fails.
  std::fflush(stdout);
  const auto end = transport->Finish(10s);
  if (!end.finalized) Die("no clean end: " + end.error);
  return 0;
}

int RunIdleBlocking(double seconds) {
  int provided = 0;
  MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SERIALIZED, &provided);
  int rank = 0, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  BYTE token = 0;
  if (rank == 0) {
    // The workers wait in MPI_Recv until the master, asleep, sends.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The token ends each worker's window. Ranks are served in turn, and each divides by its own
    // wall time, so a slightly later token does not distort its percentage.
    for (int r = 1; r < size; ++r) MPI_Send(&token, 1, MPI_BYTE, r, kTag, MPI_COMM_WORLD);
  } else {
    // Both readings enclose the MPI_Recv alone, so the figure is what the library spends on
    // waiting; MPI_Init_thread is already paid for.
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    MPI_Recv(&token, 1, MPI_BYTE, 0, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("rank %d cpu %.2f\n", rank, 100.0 * (CpuSeconds() - cpu0) / wall);
  }
  MPI_Finalize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: mpi_transport_bench queue|direct T N | idle|idle-blocking SECONDS");
  const std::string mode = argv[1];
  // Traffic modes need exactly two numbers; with another argument count they fall through to the
  // Die at the end. Text that is no number becomes 0, and with 0 threads or stripes only the done
  // messages travel.
  if (mode == "queue" && argc == 4) return RunQueue(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "direct" && argc == 4) return RunDirect(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "idle") return RunIdle(std::atof(argv[2]));
  if (mode == "idle-blocking") return RunIdleBlocking(std::atof(argv[2]));
  Die("unknown mode '" + mode + "'");
}
