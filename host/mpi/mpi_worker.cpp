#include "host/mpi/mpi_worker.h"

#include <signal.h>

#include <iostream>
#include <memory>
#include <thread>

#include "host/session/commands.h"
#include "host/module/module.h"
#include "host/mpi/job_limits.h"
#include "host/mpi/job_termination.h"
#include "host/transport/node_messages.h"
#include "host/run/run.h"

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

}  // namespace

int RunWorker(CMpiTransport& transport, const std::optional<std::string>& moduleOption, int bands) {
  InstallTerminationHandler(SIGINT);  // a launcher that passes Ctrl-C on: end like on SIGTERM
  CWorkerEndpoint& endpoint = transport.Worker();
  std::string error;
  std::unique_ptr<CModule> module;
  if (const auto path = FindModule(CurrentModuleSearch(moduleOption), &error)) module = CModule::Load(*path, &error);
  if (module)
    ServeWorkerNode(*module, endpoint, static_cast<DWORD>(bands > 0 ? bands : HardwareThreads()), nullptr, bands == 0);
  else
    RefuseWork(endpoint, error);
  module.reset();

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
