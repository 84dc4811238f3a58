// The sprindaval program: option parsing and exit codes only; the commands
// live in the sprindaval_host library (host/session/commands.h).
#include <malloc.h>

#include <cstdlib>
#include <iostream>

#include "host/cli/cli_options.h"
#include "host/session/commands.h"
#include "host/run/run.h"
#include "host/cli/scale_cli.h"
#include "host/base/standard_output.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPRINDAVAL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SPRINDAVAL_SANITIZED 1
#endif
#endif

int main(int argc, char** argv) {
  host::CheckStandardOutputAtExit("sprindaval");
  // A run's large buffers (the image, stripes in transit between nodes,
  // encoded blocks) live for milliseconds: taking them from the heap rather
  // than from fresh mappings spares a page fault per page on every reuse and
  // the page-table flushes on every core when a mapping is given back.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  CLI::App app{"Renders the escape-time fractal through the Sprindaval plugin module.", "sprindaval"};
  app.formatter(host::MakeHelpFormatter());
  app.footer(host::HelpFooter("sprindaval"));
  app.set_version_flag("--version", std::string("sprindaval ") + SPRINDAVAL_VERSION);
  app.require_subcommand(1);
  std::optional<std::string> module;
  host::AddModuleOption(app, module);

  host::RenderOptions render;
  host::RenderCliOptions renderCli;
  std::string nodesText;
  int bands = 0;
  CLI::App* renderCmd = app.add_subcommand("render", "Render an image to PNG and print the timing table");
  host::AddRenderOutputOptions(*renderCmd, render, renderCli);
  auto* partsOpt = renderCmd->add_option("--parts", render.parts, "Local run: number of parts (default: ten or more per "
                                                                  "thread of 8 lines or more, 93 on 15 threads; the image has 750 lines)")
                       ->option_text("K")
                       ->check(host::WholeNumberIn(1, 1 << 20));
  auto* threadsOpt = renderCmd->add_option("--threads", render.threads, "Local run: threads (default: hardware threads)")
                         ->option_text("T")
                         ->check(host::WholeNumberIn(1, 4096));
  auto* nodesOpt = renderCmd->add_option("--nodes", nodesText, "In-process worker nodes: a count (3) or bands per node (2,1,4)")
                       ->option_text("N|B,B,...");
  auto* bandsOpt = renderCmd->add_option("--bands", bands, "Bands per worker node when --nodes is a count (default: "
                                                           "hardware threads / nodes, at least 1, and at most the "
                                                           "image's 15 stripes in all)")
                       ->option_text("P")
                       ->check(host::WholeNumberIn(1, 4096));
  auto* detailOpt = renderCmd->add_flag("--timing-detail", render.timingDetail,
                                        "Local run: one timing row per part instead of the sums per thread");
  partsOpt->excludes(nodesOpt);
  threadsOpt->excludes(nodesOpt);
  detailOpt->excludes(nodesOpt);
  bandsOpt->needs(nodesOpt);
  renderCli.timeout->needs(nodesOpt);
  renderCli.verify->needs(nodesOpt);

  host::ScaleOptions scale;
  host::ScaleCliOptions scaleCli;
  CLI::App* scaleCmd = app.add_subcommand("scale", "Time renders over thread counts: speed-up, efficiency, throughput, "
                                                   "a serial-fraction fit; compare with a saved result");
  host::AddScaleOptions(*scaleCmd, scale, scaleCli);

  CLI::App* infoCmd = app.add_subcommand("info", "Print the module's information block and version block");
  CLI::App* presetsCmd = app.add_subcommand("presets", "Print the nine view presets");
  const std::vector<std::string> commands{"render", "scale", "info", "presets", "help"};
  std::string helpTopic;
  CLI::App* helpCmd = app.add_subcommand("help", "Print the help of the program or of one command");
  helpCmd->add_option("COMMAND", helpTopic, "The command whose help to print");
  for (CLI::App* cmd : {renderCmd, scaleCmd, infoCmd, presetsCmd, helpCmd}) {
    cmd->group("Commands");
    cmd->footer(host::HelpFooter("sprindaval"));
  }

  std::string command;
  try {
    host::ParseCommandLine(app, argc, argv, commands, &command);
    if (renderCmd->parsed() && nodesOpt->count() > 0) {
      const host::NodeListChoice nodes = host::ReadNodesOption(nodesText, bands, host::HardwareThreads());
      render.nodeBands = nodes.bands;
      render.bandsAreOffers = nodes.bandsAreOffers;
    }
    if (scaleCmd->parsed()) host::ApplyScaleOptions(scaleCli, scale);
    if (helpCmd->parsed() && !helpTopic.empty()) {
      command.clear();
      host::CheckCommandWord(2, std::vector<const char*>{argv[0], helpTopic.c_str()}.data(), commands, {});
    }
  } catch (const CLI::ParseError& e) {
    return host::ParseErrorExit(app, e, "sprindaval", std::cout, std::cerr, command);
  }

  if (helpCmd->parsed()) {
    CLI::App* topic = helpTopic.empty() ? nullptr : app.get_subcommand(helpTopic);
    // The program's own help, not that of the help command it was asked
    // through.
    std::cout << (topic != nullptr ? topic->help("sprindaval")
                                   : app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
    return host::kExitOk;
  }

  try {
    if (app.got_subcommand("info")) return host::RunInfoCommand(module, std::cout, std::cerr);
    if (app.got_subcommand("presets")) return host::RunPresetsCommand(std::cout);
    if (app.got_subcommand("scale")) {
      scale.module = module;
      host::CInterruptGuard guard;
      const int code = host::RunScaleCommand(scale, guard.Flag(), std::cout, std::cerr);
      host::HoldInterruptsUntilExit();
      return code;
    }

    render.module = module;
    render.commandLine.assign(argv, argv + argc);
    host::ApplyRenderOptions(renderCli, render);
    // A successful render ends the process as soon as its output is out
    // (sanitizer builds clean up, so that their leak checks see it); a
    // stop signal from then on no longer changes the exit code.
#if !defined(SPRINDAVAL_SANITIZED)
    render.whenDone = [](int code) {
      host::HoldInterruptsUntilExit();
      host::ExitAfterCheckingStandardOutput(code);
    };
#endif
    int code = host::kExitOk;
    {
      host::CInterruptGuard guard;
      code = host::RunRenderCommand(render, guard.Flag(), std::cout, std::cerr);
      host::HoldInterruptsUntilExit();
    }
    return code;
  } catch (const std::exception& e) {
    // The host's own failures (storage, threads); plugin calls are guarded
    // where they are made.
    std::cerr << "sprindaval: " << e.what() << "\n";
    return host::kExitFailure;
  }
}
