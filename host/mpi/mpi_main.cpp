// The sprindaval-mpi program: the host for a node run whose nodes are the
// ranks of an MPI job (host/mpi/mpi_transport.h). Rank 0 is the master node
// and does what `sprindaval render` does (plugin object, image, PNG, timing
// table); every other rank is a worker node with a plugin object of its own
// and `--bands` bands (default: its machine's hardware threads).
//
// Exit codes as the plain program's: 0, 1 failure, 2 usage (also a world of
// one rank), 128 + signal when stopped by one (143: SIGTERM from the
// launcher, 130: Ctrl-C). When a node cannot be told that the job is
// over, the master ends the whole job through MPI_Abort with its own code.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

#include "host/cli_options.h"
#include "host/commands.h"
#include "host/module.h"
#include "host/mpi/mpi_transport.h"
#include "host/node_messages.h"
#include "host/output_file.h"
#include "host/run.h"
#include "host/standard_output.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kProgram = "sprindaval-mpi";
// How long the master waits for the workers' goodbyes before it aborts the
// job; a worker waits longer, so that the master's decision stands.
constexpr std::chrono::milliseconds kMasterGrace = 2s;
constexpr std::chrono::milliseconds kWorkerGrace = 10s;
constexpr std::chrono::milliseconds kLingerAfterTermination = 5s;
// A worker that hears nothing from the master (not even its keepalives) for
// its --timeout ends itself, but never sooner than this.
constexpr std::chrono::milliseconds kLeastMasterSilence = 1s;
// The master judges a worker lost after --timeout plus this: when every
// worker is silent, the run's own timeout comes first and names the bands.
constexpr std::chrono::milliseconds kWorkerSilenceMargin = 1s;

std::string SecondsText(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(ms.count()) / 1000.0);
  return text;
}

// The rank the launcher gave this process, before MPI starts (-1: none
// known). Open MPI, PMIx and Hydra name it in the environment.
int LauncherRank() {
  for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    char* end = nullptr;
    const long rank = std::strtol(value, &end, 10);
    if (*end == '\0' && rank >= 0) return static_cast<int>(rank);
  }
  return -1;
}

// The signal that ended the job on this rank (SIGTERM from the launcher, or
// SIGINT from a launcher that passes Ctrl-C on); 0 for none.
std::atomic<int> g_terminatedBy{0};

extern "C" void OnTerminate(int signal) {
  int none = 0;
  g_terminatedBy.compare_exchange_strong(none, signal);
  host::CMpiTransport::NoteTermination();
}

// A rank the launcher ended by a signal exits with 128 + the signal.
int TerminatedExitCode() {
  const int signal = g_terminatedBy.load();
  return signal != 0 ? 128 + signal : host::kExitFailure;
}

void InstallTerminationHandler(int signal) {
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

// Leaves at once, without MPI_Finalize: the launcher is ending the job and
// the other processes may be gone.
[[noreturn]] void LeaveNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

// "mpi, 3 worker ranks, bands 2,1,4": from the node run's timing rows.
std::string ModeText(const std::vector<host::TimingRow>& rows, int workers) {
  std::string mode = "mpi, " + std::to_string(workers) + " worker rank" + (workers == 1 ? "" : "s");
  std::vector<int> bands(static_cast<std::size_t>(workers) + 1, 0);
  bool any = false;
  for (const host::TimingRow& r : rows)
    if (r.kind == host::TimingRow::Kind::kBand && r.node >= 1 && r.node <= workers) {
      ++bands[r.node];
      any = true;
    }
  if (!any) return mode;
  mode += ", bands ";
  for (int w = 1; w <= workers; ++w) mode += (w > 1 ? "," : "") + std::to_string(bands[static_cast<std::size_t>(w)]);
  return mode;
}

int RunMaster(host::CMpiTransport& transport, const host::RenderOptions& options,
              std::chrono::milliseconds transportSilence) {
  // SIGTERM is the launcher ending the job (on Ctrl-C, or because a process
  // died): the transport ends the run, naming the nodes that did not say
  // goodbye. SIGINT and SIGHUP stop it through the interrupt.
  host::CInterruptGuard interrupt([](int signal) {
    if (signal != SIGTERM) return true;
    OnTerminate(signal);
    return false;
  });
  const int workers = transport.Size() - 1;
  host::RenderRunner runner;
  runner.kind = "mpi";
  runner.painter = "band";
  runner.encodeThreads = host::HardwareThreads();  // the master's threads are idle once the image is in
  runner.mode = ModeText({}, workers);
  runner.run = [&](const host::CModule& module, const CByteArray& presetBytes, host::RunContext& ctx) {
    host::RunOutcome outcome = host::RunMasterNode(module, presetBytes, transport.Master(), ctx);
    runner.mode = ModeText(outcome.rows, workers);
    return outcome;
  };
  const int code = host::RunRenderCommand(options, runner, interrupt.Flag(), std::cout, std::cerr);
  if (host::CMpiTransport::TerminationNoted()) LeaveNow(code == host::kExitOk ? host::kExitFailure : TerminatedExitCode());

  const host::MpiFinishResult end = transport.Finish(kMasterGrace);
  if (end.terminated) LeaveNow(code == host::kExitOk ? host::kExitFailure : TerminatedExitCode());
  if (!end.silent.empty()) {
    std::string nodes;
    for (int r : end.silent) nodes += (nodes.empty() ? "" : ", ") + std::to_string(r);
    std::cerr << kProgram << ": worker node" << (end.silent.size() == 1 ? " " : "s ") << nodes
              << " did not answer the end of the job";
    if (end.lost.size() == end.silent.size())
      std::cerr << " (nothing from " << (end.lost.size() == 1 ? "it" : "them") << " for "
                << SecondsText(transportSilence) << " s: lost)";
    else
      std::cerr << " within " << kMasterGrace.count() / 1000 << " s";
    std::cerr << "; ending the job\n";
  } else if (!end.finalized) {
    std::cerr << kProgram << ": " << end.error << "; ending the job\n";
  }
  if (!end.finalized) {
    std::cerr.flush();
    transport.Abort(code == host::kExitOk ? host::kExitFailure : code);
  }
  return code;
}

// A worker that cannot serve says why and waits to be told the job is over.
void RefuseWork(host::CWorkerEndpoint& endpoint, const std::string& why) {
  endpoint.Send(host::MakeFailedMessage(endpoint.NodeId(), why));
  for (;;) {
    host::CNodeMessage message;
    const host::CReceiveStatus status = endpoint.Receive(500ms, &message);
    if (status == host::CReceiveStatus::kClosed) return;
    if (status == host::CReceiveStatus::kMessage && message.kind == host::CMessageKind::kFinish) return;
  }
}

int RunWorker(host::CMpiTransport& transport, const std::optional<std::string>& moduleOption, int bands) {
  InstallTerminationHandler(SIGINT);  // a launcher that passes Ctrl-C on: end like on SIGTERM
  host::CWorkerEndpoint& endpoint = transport.Worker();
  std::string error;
  std::unique_ptr<host::CModule> module;
  if (const auto path = host::FindModule(host::CurrentModuleSearch(moduleOption), &error))
    module = host::CModule::Load(*path, &error);
  if (module)
    host::ServeWorkerNode(*module, endpoint, static_cast<DWORD>(bands > 0 ? bands : host::HardwareThreads()), nullptr,
                          bands == 0);
  else
    RefuseWork(endpoint, error);
  module.reset();

  const host::MpiFinishResult end = transport.Finish(kWorkerGrace);
  if (end.terminated) {
    // A process that ends makes the launcher hurry its kill of the rest;
    // linger so that the master has its second to say which node is gone.
    std::this_thread::sleep_for(kLingerAfterTermination);
    LeaveNow(TerminatedExitCode());
  }
  if (!end.finalized) {
    std::cerr << kProgram << ": node " << transport.Rank() << ": " << end.error << "\n";
    LeaveNow(host::kExitFailure);
  }
  return host::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  host::CheckStandardOutputAtExit(kProgram);
  CLI::App app{"Renders the escape-time fractal through the Sprindaval plugin module on the ranks of an MPI job: "
               "rank 0 is the master node, every other rank a worker node. Start it with mpirun (at least 2 ranks).",
               kProgram};
  app.formatter(host::MakeHelpFormatter());
  app.footer(host::HelpFooter(kProgram));
  app.set_version_flag("--version", std::string(kProgram) + " " + SPRINDAVAL_VERSION);
  app.require_subcommand(1);
  std::optional<std::string> module;
  host::AddModuleOption(app, module);

  host::RenderOptions render;
  render.program = kProgram;
  host::RenderCliOptions renderCli;
  int bands = 0;
  double startSeconds = 30.0;
  CLI::App* renderCmd = app.add_subcommand("render", "Render an image to PNG and print the timing table");
  host::AddRenderOutputOptions(*renderCmd, render, renderCli);
  renderCmd->group("Commands");
  renderCmd->footer(host::HelpFooter(kProgram));
  renderCmd->add_option("--bands", bands, "Bands each worker rank takes (default: the master gives out the image's 15 "
                                          "stripes, at most the hardware threads of a rank's machine each)")
      ->option_text("P")
      ->check(host::WholeNumberIn(1, 4096));
  renderCmd
      ->add_option("--start-timeout", startSeconds,
                   "Fail when MPI has not started on every rank within this many seconds (default: 30)")
      ->option_text("SECONDS")
      ->check(host::SecondsIn(0.001, 86400.0));

  // Help and version need no MPI. A usage error is printed by rank 0 only,
  // so that an N-rank job does not say it N times.
  std::optional<std::string> usageError;
  std::string command;
  try {
    command = host::CheckCommandWord(argc, argv, {"render"}, {"--module"});
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return host::ParseErrorExit(app, e, kProgram, std::cout, std::cerr);
    std::ostringstream text;
    host::ParseErrorExit(app, e, kProgram, std::cout, text, command);
    usageError = text.str();
  }
  render.module = module;
  host::ApplyRenderOptions(renderCli, render);
  // A worker rank serves one work order per job.
  if (!usageError && render.repeat > 1)
    usageError = std::string(kProgram) + ": --repeat " + std::to_string(render.repeat) +
                 ": the worker ranks serve one render per job; run the job again instead\n";
  // Every rank's standard output is a terminal the launcher made; the PNG
  // may go to it when the launcher's own output is no terminal.
  render.standardOutputIsTerminal = host::LauncherOutputIsTerminal().value_or(false);

  std::string error;
  host::MpiTransportSettings settings;
  settings.startTimeout = std::chrono::milliseconds(static_cast<long long>(startSeconds * 1000.0 + 0.5));
  const int launcherRank = LauncherRank();
  // The master's limit for a worker, a worker's for the master (both hear
  // the other's keepalives: host/mpi/mpi_transport.h).
  const std::chrono::milliseconds masterLimit = render.timeout + kWorkerSilenceMargin;
  settings.peerSilence = launcherRank == 0 ? masterLimit : std::max(render.timeout, kLeastMasterSilence);
  bool hung = false;
  const auto transport = host::CMpiTransport::Start(settings, &error, &hung);
  if (!transport) {
    // Said once, by rank 0 (or by a process that knows no rank of its own).
    if (launcherRank <= 0) std::cerr << kProgram << ": cannot start MPI: " << error << "\n";
    if (hung) LeaveNow(host::kExitFailure);
    return host::kExitFailure;
  }
  // After MPI_Init_thread, so that the library's own handlers do not
  // replace this one.
  InstallTerminationHandler(SIGTERM);

  const bool master = transport->Rank() == 0;
  int code = host::kExitOk;
  if (usageError) {
    if (master) std::cerr << *usageError;
    code = host::kExitUsage;
  } else if (transport->Size() < 2) {
    std::cerr << kProgram << ": a world of one rank: run it under mpirun with at least 2 ranks (rank 0 the master, "
              << "the rest worker nodes), for example 'mpirun -np 4 " << kProgram
              << " render'; another MPI implementation's launcher starts separate one-rank jobs instead\n";
    code = host::kExitUsage;
  }
  if (code != host::kExitOk) {
    const host::MpiFinishResult end = transport->Finish(master ? kMasterGrace : kWorkerGrace);
    if (!end.finalized) LeaveNow(code);
    return code;
  }
  try {
    return master ? RunMaster(*transport, render, masterLimit) : RunWorker(*transport, module, bands);
  } catch (const std::exception& e) {
    // The host's own failures (storage, threads); plugin calls are guarded
    // where they are made. The other ranks cannot be told reliably now.
    std::cerr << kProgram << ": node " << transport->Rank() << ": " << e.what() << "; ending the job\n";
    std::cerr.flush();
    transport->Abort(host::kExitFailure);
  }
}
