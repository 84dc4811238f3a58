// The command-line options that the sprindaval programs share (the plain
// program and the one started by an MPI launcher), on top of CLI11: the
// module option, the render command's output options, the checks of option
// values, the help layout, and how a parse ends (help, version, usage
// error).
//
// Every usage error is one line that starts with the option it is about:
//   "--parts: '0' is not a whole number from 1 to 1048576"
//   "--bands needs --nodes", "--parts cannot be used with --nodes"
//   "--preset is given more than once", "--output needs a value"
//   "unknown option --bogus", "unknown command 'x' (commands: ...)"
// followed by a pointer to the help of the command it happened in.
#pragma once

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/session/commands.h"

namespace host {

// Option values are checked by these before CLI11 converts them, so that a
// bad value reads the same for every option: "OPTION: 'VALUE' is not ...".
CLI::Validator WholeNumberIn(int min, int max);
CLI::Validator SecondsIn(double min, double max);  // a finite decimal number
CLI::Validator OneOf(std::vector<std::string> choices);
CLI::Validator NonEmptyPath();

// The help layout: an option shows its value's name only (no types, ranges
// or dependencies: the description says what matters).
std::shared_ptr<CLI::Formatter> MakeHelpFormatter();

// What `--help` says after the options: the environment variables and the
// exit codes of the program named.
std::string HelpFooter(const std::string& program);

// --module PATH, on the program itself (before or after the command).
void AddModuleOption(CLI::App& app, std::optional<std::string>& module);

// What the render options hold until ApplyRenderOptions turns them into
// RenderOptions fields.
struct RenderCliOptions {
  double timeoutSeconds = 30.0;
  std::string timing = "table";
  CLI::Option* timeout = nullptr;  // --timeout, for dependencies between options
  CLI::Option* verify = nullptr;   // --verify
};

// --preset, -o/--output, --timeout, -q/--quiet, --progress, --no-progress
// and --timing on the render command. `render` and the returned record
// must outlive the parse.
void AddRenderOutputOptions(CLI::App& render, RenderOptions& options, RenderCliOptions& cli);
void ApplyRenderOptions(const RenderCliOptions& cli, RenderOptions& options);
// "table", "csv" or "json" (as --timing checks them) as a format.
TimingFormat TimingFormatNamed(const std::string& name);

// --nodes TEXT (with --bands, 0 when not given) as a node list. A count
// ("3") gives that many nodes with `bands` bands each, as asked; without
// --bands each node offers its share of the machine's hardware threads
// (shared as evenly as they go, at least 1) and the run spreads the image's
// stripes over them (bandsAreOffers), as over MPI workers. A list ("2,1,4")
// gives each node's bands as asked. At most 4096 bands in all. Throws
// CLI::ValidationError naming --nodes or --bands.
struct NodeListChoice {
  std::vector<DWORD> bands;
  bool bandsAreOffers = false;
};
NodeListChoice ReadNodesOption(const std::string& text, int bands, int hardwareThreads);

// The words as getopt_long reads them, ready for CLI11's parse (which
// reads "--name=" with nothing after the '=' as "--name" and takes the next
// word as the value): "--name=" for an option with a value becomes "--name"
// and an empty word, so the value is empty and is refused where an empty
// value is (--nodes=, -o=) or taken as it is (--preset=). "--flag=..." for
// an option without a value is a usage error ("--quiet takes no
// value", in *error, so that the caller can still name the command). Options
// are looked up in the command named so far and in the program; words after
// "--" are left alone. words[0] is the program.
std::vector<std::string> ArgumentWords(const CLI::App& app, int argc, const char* const* argv,
                                       std::optional<std::string>* error);

// Looks at the words before the parse: returns the command word (empty when
// none) and throws CLI::ValidationError for an unknown command or an option
// before the command that the program does not have ("unknown option
// --bogus"). `valueOptions` take the next word as their value;
// `programOptions` are the other options allowed before the command.
std::string CheckCommandWord(int argc, const char* const* argv, const std::vector<std::string>& commands,
                             const std::vector<std::string>& valueOptions,
                             const std::vector<std::string>& programOptions = {"-h", "--help", "--help-all", "--version"});

// The whole command line through `app`: the words as ArgumentWords reads
// them, the command word checked (CheckCommandWord, "--module" the one
// value option before it), then the parse. *command is the command word,
// set before the parse, so that a usage error (thrown as CLI11's
// ParseError; a word's own error as a ValidationError) can name its help.
void ParseCommandLine(CLI::App& app, int argc, const char* const* argv, const std::vector<std::string>& commands,
                      std::string* command);

// The one-line text of a usage error, in the wording above.
std::string UsageMessage(const CLI::ParseError& e);

// The exit code of a parse that threw: help and version print to `out` and
// give 0; a usage error is one line on `err` and a pointer to the help of
// `command` (the program's when empty), and gives 2.
int ParseErrorExit(const CLI::App& app, const CLI::ParseError& e, const std::string& program, std::ostream& out,
                   std::ostream& err, const std::string& command = "");

}  // namespace host
