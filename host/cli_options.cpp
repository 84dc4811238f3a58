/*
 * Binds the shared command-line options to plain structs and settles how a parse ends. The Add
 * functions run before the parse and store references to the caller's variables, which CLI11 fills
 * while parsing. ApplyRenderOptions runs after it and converts the values that have no direct
 * RenderOptions form. CheckCommandWord looks at the raw arguments ahead of the parse, and what it
 * throws goes the same way as CLI11's own errors, to ParseErrorExit.
 */
#include "host/cli_options.h"

#include <algorithm>
#include <map>
#include <ostream>

namespace host {

void AddModuleOption(CLI::App& app, std::optional<std::string>& module) {
  app.add_option("--module", module, "The plugin module to load (default: $SPRINDAVAL_MODULE, next to the program, "
                                     "then ../lib/sprindaval/)")
      ->type_name("PATH");
  // Subcommands copy this setting from the program when they are added, so it has to be set before
  // the first add_subcommand. It lets an option the subcommand does not know, such as --module
  // after render, reach the program.
  app.fallthrough();
}

void AddRenderOutputOptions(CLI::App& render, RenderOptions& options, RenderCliOptions& cli) {
  render.add_option("--preset", options.presetText, "Preset text as the plugin reads it (default: none, preset 0)")
      ->type_name("TEXT");
  render.add_option("-o,--output", options.output, "PNG file to write, - for standard output (default: "
                                                   "sprindaval-N.png after the preset)")
      ->type_name("FILE");
  // The option is kept so that the caller can tie it to others after this returns. The lower bound
  // of 0.001 s is one millisecond, so the conversion in ApplyRenderOptions cannot give zero.
  cli.timeout = render.add_option("--timeout", cli.timeoutSeconds, "Node run: fail after this many seconds without a "
                                                                   "message from the workers (default: 30)")
                    ->check(CLI::Range(0.001, 86400.0));
  render.add_flag("-q,--quiet", options.quiet, "No progress line and no summary line");
  render.add_option("--timing", cli.timing, "Timing table format")->check(CLI::IsMember({"table", "csv", "json"}));
  render.add_option("--report", options.report, "Write a self-contained HTML report of the run (image, band map, "
                                                "timeline, figures), also when the run fails")
      ->type_name("FILE.html");
  render.add_option("--trace", options.trace, "Write the run's events in the Trace Event Format (Perfetto UI, "
                                              "chrome://tracing)")
      ->type_name("FILE.json");
  render.add_option("--repeat", options.repeat, "Render N times in one process, write the image once, print the "
                                                "minimum, median and maximum of each phase; report and trace show "
                                                "the median render")
      ->type_name("N")
      ->check(CLI::Range(1, 10000));
}

void ApplyRenderOptions(const RenderCliOptions& cli, RenderOptions& options) {
  // Adding 0.5 makes the cast round to the nearest millisecond instead of cutting off: 0.0015 s
  // gives 2 ms.
  options.timeout = std::chrono::milliseconds(static_cast<long long>(cli.timeoutSeconds * 1000.0 + 0.5));
  static const std::map<std::string, TimingFormat> kFormats{
      {"table", TimingFormat::kTable}, {"csv", TimingFormat::kCsv}, {"json", TimingFormat::kJson}};
  // at() throws for an unknown name; the IsMember check on --timing and the default "table" keep
  // the text within these three keys.
  options.timing = kFormats.at(cli.timing);
}

void CheckCommandWord(int argc, const char* const* argv, const std::vector<std::string>& commands,
                      const std::vector<std::string>& valueOptions) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (std::find(valueOptions.begin(), valueOptions.end(), arg) != valueOptions.end()) {
      // Steps over the option's value, so that in `--module render info` the word render is taken
      // as a path and info as the command. The form --module=PATH does not match above and is
      // skipped as one word by the dash test.
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    if (std::find(commands.begin(), commands.end(), arg) == commands.end()) {
      std::string list;
      for (const std::string& c : commands) list += (list.empty() ? "" : ", ") + c;
      throw CLI::ValidationError("unknown command '" + arg + "' (commands: " + list + ")");
    }
    // Only the first plain word is judged; later ones belong to the command. If there is none, the
    // function returns quietly and the parser reports the missing command.
    return;
  }
}

int ParseErrorExit(const CLI::App& app, const CLI::ParseError& e, const std::string& program, std::ostream& out,
                   std::ostream& err) {
  if (dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr) {
    out << app.help();
    return kExitOk;
  }
  if (dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  }
  if (dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr) {
    out << app.version() << "\n";
    return kExitOk;
  }
  err << program << ": " << e.what() << "\n" << "Run '" << program << " --help' for the options.\n";
  return kExitUsage;
}

}  // namespace host
