// A node run inside one process: the master and its workers on threads of
// their own over CInProcessNetwork.
#include <optional>
#include <thread>

#include "host/run/run_support.h"
#include "host/run/work_pool.h"
#include "host/transport/in_process_transport.h"
#include "platform/spin_wait.h"

namespace host {

using namespace run_detail;

RunOutcome RunInProcessNodes(const CModule& module, const CByteArray& presetBytes, const std::vector<DWORD>& bands,
                             RunContext& ctx) {
  std::optional<platform::CCpuClaim> messageThreads;
  if (!ctx.messageThreadsClaimed) messageThreads.emplace(static_cast<int>(bands.size()) + 1);
  // The nodes' message threads spin for the work order. The master's
  // thread sleeps at once: measured on two CPUs (--nodes 1), with it
  // spinning too the first band line of a fresh process came after 1.1
  // against 3.8 ms, but the render took 4% longer and with --repeat the
  // first line came after 3.4 against 0.7 ms (docs/thread-start.md).
  CInProcessNetwork network(static_cast<int>(bands.size()), {WorkPoolOptions::kDefaultSpin, std::chrono::nanoseconds::zero()});
  std::vector<std::thread> workers;
  RunOutcome outcome;
  try {
    for (std::size_t i = 0; i < bands.size(); ++i)
      workers.emplace_back([&, i] {
        CWorkPool* pool = i < ctx.nodePools.size() ? ctx.nodePools[i] : nullptr;
        ServeWorkerNode(module, network.Worker(static_cast<int>(i)), bands[i], nullptr, ctx.bandsAreOffers, {}, pool);
      });
    outcome = RunMasterNode(module, presetBytes, network.Master(), ctx);
  } catch (const std::exception& e) {
    outcome = Failed(std::string("node run: ") + e.what());
  }
  network.Close();
  for (std::thread& t : workers) t.join();
  return outcome;
}

}  // namespace host
