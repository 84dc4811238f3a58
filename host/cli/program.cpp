/*
 * Declares the whole command line on one CLI11 app, parses it and hands over to the command that
 * was named. The options write into locals of RunSprindavalProgram, so those locals are declared
 * before the parse and live until the command returns. Control passes three stages: the parse,
 * whose errors leave through ParseErrorExit; the help command; and then the other commands, inside
 * a second try that turns exceptions into one line and kExitFailure. Checks that CLI11 cannot make
 * alone, such as reading the node list, sit inside the first try so that their errors end as usage
 * errors too.
 */
#include "host/cli/program.h"

#include <iostream>

#include "host/cli/cli_options.h"
#include "host/cli/scale_cli.h"
#include "host/run/run.h"
#include "host/session/commands.h"

namespace host {

int RunSprindavalProgram(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                         const ProgramHooks& hooks) {
  // Without a hook the command gets a null flag, so a command run through here must accept null.
  // The lambdas passed in refer to locals of this function, so a hook has to call them before it
  // returns.
  const auto stoppable = [&](const std::function<int(const std::atomic<bool>*)>& command) {
    return hooks.stoppable ? hooks.stoppable(command) : command(nullptr);
  };
  CLI::App app{"Renders the escape-time fractal through the Sprindaval plugin module.", "sprindaval"};
  // Set before any subcommand is added, because CLI11 copies the parent's formatter into a
  // subcommand when it creates it.
  app.formatter(MakeHelpFormatter());
  app.footer(HelpFooter("sprindaval"));
  app.set_version_flag("--version", std::string("sprindaval ") + SPRINDAVAL_VERSION);
  app.require_subcommand(1);
  std::optional<std::string> module;
  AddModuleOption(app, module);

  RenderOptions render;
  RenderCliOptions renderCli;
  std::string nodesText;
  int bands = 0;
  CLI::App* renderCmd = app.add_subcommand("render", "Render an image to PNG and print the timing table");
  AddRenderOutputOptions(*renderCmd, render, renderCli);
  // The 93 in the help text: ten parts for each of 15 threads would be 150, but 750 lines at no
  // less than 8 a part allow only 750 / 8 = 93.
  auto* partsOpt = renderCmd->add_option("--parts", render.parts, "Local run: number of parts (default: ten a thread, but "
                                                                  "no part under 8 lines: 93 on 15 threads; the image has 750 lines)")
                       ->option_text("K")
                       ->check(WholeNumberIn(1, 1 << 20));
  auto* threadsOpt = renderCmd->add_option("--threads", render.threads, "Local run: threads (default: hardware threads)")
                         ->option_text("T")
                         ->check(WholeNumberIn(1, 4096));
  auto* nodesOpt = renderCmd->add_option("--nodes", nodesText, "In-process worker nodes: a count (3) or bands per node (2,1,4)")
                       ->option_text("N|B,B,...");
  auto* bandsOpt = renderCmd->add_option("--bands", bands, "Bands per worker node when --nodes is a count (default: "
                                                           "hardware threads / nodes, at least 1, and at most the "
                                                           "image's 15 stripes in all)")
                       ->option_text("P")
                       ->check(WholeNumberIn(1, 4096));
  auto* detailOpt = renderCmd->add_flag("--timing-detail", render.timingDetail,
                                        "Local run: one timing row per part instead of the sums per thread");
  // CLI11 records an exclusion on both options, so one call covers either order on the command
  // line. A needs() works one way: --bands without --nodes is refused, --nodes alone is accepted.
  partsOpt->excludes(nodesOpt);
  threadsOpt->excludes(nodesOpt);
  detailOpt->excludes(nodesOpt);
  bandsOpt->needs(nodesOpt);
  // Both pointers start as null in RenderCliOptions, so AddRenderOutputOptions has to run before
  // these lines.
  renderCli.timeout->needs(nodesOpt);
  renderCli.verify->needs(nodesOpt);

  ScaleOptions scale;
  ScaleCliOptions scaleCli;
  CLI::App* scaleCmd = app.add_subcommand("scale", "Time renders over thread counts: speed-up, efficiency, throughput, "
                                                   "a serial-fraction fit; compare with a saved result");
  AddScaleOptions(*scaleCmd, scale, scaleCli);

  CLI::App* infoCmd = app.add_subcommand("info", "Print the module's information block and version block");
  CLI::App* presetsCmd = app.add_subcommand("presets", "Print the nine view presets");
  // Words outside this list are refused before CLI11 sees them, so a new subcommand has to be
  // added here as well.
  const std::vector<std::string> commands{"render", "scale", "info", "presets", "help"};
  std::string helpTopic;
  CLI::App* helpCmd = app.add_subcommand("help", "Print the help of the program or of one command");
  helpCmd->add_option("COMMAND", helpTopic, "The command whose help to print");
  for (CLI::App* cmd : {renderCmd, scaleCmd, infoCmd, presetsCmd, helpCmd}) {
    cmd->group("Commands");
    cmd->footer(HelpFooter("sprindaval"));
  }

  // Declared outside the try so that the handler can still name the command whose help to point
  // to.
  std::string command;
  try {
    ParseCommandLine(app, argc, argv, commands, &command);
    // Tests whether the option was given, not whether its text is empty, so an empty value still
    // reaches ReadNodesOption to be refused. With --nodes 3 and no --bands, bands stays 0 and 16
    // hardware threads are shared as 6, 5 and 5.
    if (renderCmd->parsed() && nodesOpt->count() > 0) {
      const NodeListChoice nodes = ReadNodesOption(nodesText, bands, HardwareThreads());
      render.nodeBands = nodes.bands;
      render.bandsAreOffers = nodes.bandsAreOffers;
    }
    if (scaleCmd->parsed()) ApplyScaleOptions(scaleCli, scale);
    if (helpCmd->parsed() && !helpTopic.empty()) {
      // Clearing the command makes an unknown topic point to the program's help. The topic is then
      // checked as if it were the command word of a two-word command line, which also ensures that
      // get_subcommand below finds it.
      command.clear();
      CheckCommandWord(2, std::vector<const char*>{argv[0], helpTopic.c_str()}.data(), commands, {});
    }
  } catch (const CLI::ParseError& e) {
    // Requests for help and version arrive here too, since CLI11 throws them as kinds of
    // ParseError.
    return ParseErrorExit(app, e, "sprindaval", out, err, command);
  }

  if (helpCmd->parsed()) {
    CLI::App* topic = helpTopic.empty() ? nullptr : app.get_subcommand(helpTopic);
    // The program's own help, not that of the help command it was asked
    // through.
    out << (topic != nullptr ? topic->help("sprindaval")
                                   : app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
    return kExitOk;
  }

  try {
    if (app.got_subcommand("info")) return RunInfoCommand(module, out, err);
    if (app.got_subcommand("presets")) return RunPresetsCommand(out);
    if (app.got_subcommand("scale")) {
      scale.module = module;
      return stoppable([&](const std::atomic<bool>* interrupt) { return RunScaleCommand(scale, interrupt, out, err); });
    }

    // Only render can be left here: exactly one command is required and the others have returned.
    // The recorded command line is the words as given, not as rewritten for the parse.
    render.module = module;
    render.commandLine.assign(argv, argv + argc);
    ApplyRenderOptions(renderCli, render);
    render.whenDone = hooks.whenRenderDone;
    return stoppable([&](const std::atomic<bool>* interrupt) { return RunRenderCommand(render, interrupt, out, err); });
  } catch (const std::exception& e) {
    // The host's own failures (storage, threads); plugin calls are guarded
    // where they are made.
    err << "sprindaval: " << e.what() << "\n";
    return kExitFailure;
  }
}

}  // namespace host
