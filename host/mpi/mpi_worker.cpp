#include "host/mpi/mpi_worker.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <thread>

#include "host/session/commands.h"
#include "host/module/module.h"
#include "host/mpi/job_limits.h"
#include "host/mpi/job_termination.h"
#include "host/transport/node_messages.h"
#include "host/run/run.h"
#include "host/run/work_pool.h"
#include "platform/spin_wait.h"

namespace host::mpi_job {
namespace {

using namespace std::chrono_literals;

// A worker that cannot serve says why and waits to be told the job is over.
void RefuseWork(CWorkerEndpoint& endpoint, const std::string& why) {
  endpoint.Send(MakeFailedMessage(endpoint.NodeId(), why));
  for (;;) {
    CNodeMessage message;
    const CReceiveStatus status = endpoint.Receive(500ms, &message);
    if (status == CReceiveStatus::kClosed) return;
    if (status == CReceiveStatus::kMessage && message.kind == CMessageKind::kFinish) return;
  }
}

// The CPUs this rank may run on and those of the process that started it
// (mpirun, its daemon on another machine, or Slurm's step daemon): fewer
// means the launcher bound the rank.
WorkerBinding ThisRanksBinding() {
  WorkerBinding binding;
  binding.cpus = static_cast<DWORD>(HardwareThreads());
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(getppid(), sizeof set, &set) == 0) binding.launcherCpus = static_cast<DWORD>(CPU_COUNT(&set));
  return binding;
}

}  // namespace

int RunWorker(CMpiTransport& transport, const std::optional<std::string>& moduleOption, int bands) {
  InstallTerminationHandler(SIGINT);  // a launcher that passes Ctrl-C on: end like on SIGTERM
  CWorkerEndpoint& endpoint = transport.Worker();
  const DWORD bandCount = static_cast<DWORD>(bands > 0 ? bands : HardwareThreads());
  std::string error;
  {
    // The band threads start before the module loads, so that they are
    // running when the work order comes, if they may spin until it does
    // (host/run/run.h, ServeWorkerNode); this thread, which receives it and
    // talks to the master meanwhile, keeps a CPU of the count they spin on.
    const platform::CCpuClaim messageThread(1);
    const int poolThreads = static_cast<int>(std::min<DWORD>(bandCount, 4096));
    std::unique_ptr<CWorkPool> pool;
    if (BandPoolFits(poolThreads)) pool = std::make_unique<CWorkPool>(poolThreads);
    const std::unique_ptr<CModule> module = LoadFoundModule(moduleOption, &error);
    if (module)
      ServeWorkerNode(*module, endpoint, bandCount, nullptr, bands == 0, ThisRanksBinding(), pool.get());
    else
      RefuseWork(endpoint, error);
  }

  const MpiFinishResult end = transport.Finish(kWorkerGrace);
  if (end.terminated) {
    // A process that ends makes the launcher hurry its kill of the rest;
    // linger so that the master has its second to say which node is gone.
    std::this_thread::sleep_for(kLingerAfterTermination);
    LeaveNow(TerminatedExitCode());
  }
  if (!end.finalized) {
    std::cerr << kProgram << ": node " << transport.Rank() << ": " << end.error << "\n";
    LeaveNow(kExitFailure);
  }
  return kExitOk;
}

}  // namespace host::mpi_job
