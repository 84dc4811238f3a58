// The sprindaval-mpi program: option parsing and exit codes only; a rank's
// part of the job lives in the sprindaval_host_mpi library
// (host/mpi/mpi_job.h).
#include <iostream>
#include <sstream>

#include "host/cli/cli_options.h"
#include "host/session/commands.h"
#include "host/mpi/job_limits.h"
#include "host/mpi/mpi_job.h"
#include "host/base/standard_output.h"

using host::mpi_job::kProgram;

// Fills one job from the command line and hands it to RunMpiJob even after a usage error, because
// the rank that prints the message is known only once MPI runs.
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

  host::mpi_job::MpiJobOptions job;
  host::RenderOptions& render = job.render;
  render.program = kProgram;
  host::RenderCliOptions renderCli;
  // This replaces the default in MpiJobOptions on every path to RunMpiJob, so the two and the help
  // text must agree.
  double startSeconds = 30.0;
  CLI::App* renderCmd = app.add_subcommand("render", "Render an image to PNG and print the timing table");
  host::AddRenderOutputOptions(*renderCmd, render, renderCli);
  // Only the help text changes here; a count above 1 is turned into a usage error in RunMpiJob.
  renderCmd->get_option("--repeat")->description("Only 1 here: the worker ranks serve one render per job (run the job "
                                                 "again instead)");
  renderCmd->group("Commands");
  renderCmd->footer(host::HelpFooter(kProgram));
  // Without the option job.bands stays 0, which RunWorker reads as leaving the number to the
  // master. The upper bound equals its cap on pool threads.
  renderCmd
      ->add_option("--bands", job.bands,
                   "Bands each worker rank takes (default: the master gives out the image's 15 stripes, at most the "
                   "hardware threads of a rank's machine each)")
      ->option_text("P")
      ->check(host::WholeNumberIn(1, 4096));
  renderCmd
      ->add_option("--start-timeout", startSeconds,
                   "Fail when MPI has not started on every rank within this many seconds (default: 30)")
      ->option_text("SECONDS")
      ->check(host::SecondsIn(0.001, 86400.0));

  // Help and version need no MPI. A usage error is printed by rank 0 only,
  // so that an N-rank job does not say it N times.
  std::string command;
  try {
    host::ParseCommandLine(app, argc, argv, {"render"}, &command);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return host::ParseErrorExit(app, e, kProgram, std::cout, std::cerr);
    // The message is kept as text instead of printed, and the exit code returned here is dropped:
    // RunMpiJob ends with kExitUsage itself.
    std::ostringstream text;
    host::ParseErrorExit(app, e, kProgram, std::cout, text, command);
    job.usageError = text.str();
  }
  // These steps also follow a usage error, since RunMpiJob still needs the timeouts to start MPI
  // before it reports.
  job.render.module = module;
  job.render.commandLine.assign(argv, argv + argc);
  host::ApplyRenderOptions(renderCli, job.render);
  // Adding 0.5 before the cast rounds to the nearest millisecond: 1.2346 s becomes 1235.1 and then
  // 1235 ms.
  job.startTimeout = std::chrono::milliseconds(static_cast<long long>(startSeconds * 1000.0 + 0.5));
  return host::mpi_job::RunMpiJob(std::move(job));
}
