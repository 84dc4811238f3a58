/*
 * Defines the command-line options, checks their values and words the usage errors.
 * ParseCommandLine works in three steps: ArgumentWords rewrites some words, CheckCommandWord finds
 * the command, and CLI11 parses the rewritten words into the structs bound by the Add functions.
 * ApplyRenderOptions and ReadNodesOption then turn raw values into the form a run uses. Failures
 * are thrown as CLI11 errors, which ParseErrorExit prints in the wording of UsageMessage and maps
 * to an exit code.
 */
#include "host/cli/cli_options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>
#include <regex>

#include "host/base/text_escape.h"

namespace host {
namespace {

// A value as the error line shows it: quoted, cut and without control
// characters.
std::string Shown(const std::string& value) { return "'" + EscapeForTerminal(value, 60) + "'"; }

std::string JoinWords(const std::vector<std::string>& words, const std::string& last) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? " " + last + " " : ", ";
    text += words[i];
  }
  return text;
}

// Takes digits only, so signs, blanks and an empty text fail and *value is left alone. The limit
// of 18 digits keeps std::stoll from overflowing, as a long long holds up to about 9.2e18.
bool ReadWholeNumber(const std::string& text, long long* value) {
  if (text.empty() || text.size() > 18) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  *value = std::stoll(text);
  return true;
}

class CHelpFormatter final : public CLI::Formatter {
 public:
  CHelpFormatter() {
    column_width(26);
    label("SUBCOMMAND", "COMMAND");
    label("SUBCOMMANDS", "COMMANDS");
  }
  std::string make_option_opts(const CLI::Option* opt) const override {
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    return "";
  }
};

std::string ShortestNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

CLI::Validator WholeNumberIn(int min, int max) {
  return CLI::Validator(
      [min, max](std::string& value) -> std::string {
        long long v = 0;
        // CLI11 takes an empty result as accepted and any other text as the error. The comparison
        // is made in long long, so a number too large for int is refused rather than wrapped.
        if (ReadWholeNumber(value, &v) && v >= min && v <= max) return "";
        return Shown(value) + " is not a whole number from " + std::to_string(min) + " to " + std::to_string(max);
      },
      "");
}

CLI::Validator SecondsIn(double min, double max) {
  return CLI::Validator(
      [min, max](std::string& value) -> std::string {
        char* end = nullptr;
        errno = 0;
        const double v = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
        // strtod alone accepts too much: it stops at the first bad character and reads inf, nan
        // and hexadecimal. So the whole text must be consumed (2s fails), the result finite (1e999
        // fails), and no x or p may occur (0x10 fails).
        const bool number = !value.empty() && end != nullptr && *end == '\0' && errno == 0 && std::isfinite(v) &&
                            value.find_first_of("xXpP") == std::string::npos;
        if (number && v >= min && v <= max) return "";
        return Shown(value) + " is not a number of seconds from " + ShortestNumber(min) + " to " + ShortestNumber(max);
      },
      "");
}

CLI::Validator OneOf(std::vector<std::string> choices) {
  return CLI::Validator(
      [choices](std::string& value) -> std::string {
        if (std::find(choices.begin(), choices.end(), value) != choices.end()) return "";
        return Shown(value) + " is not one of " + JoinWords(choices, "or");
      },
      "");
}

CLI::Validator NonEmptyPath() {
  return CLI::Validator([](std::string& value) -> std::string { return value.empty() ? "'' is not a path" : ""; }, "");
}

std::shared_ptr<CLI::Formatter> MakeHelpFormatter() { return std::make_shared<CHelpFormatter>(); }

std::string HelpFooter(const std::string& program) {
  std::string text =
      "Environment:\n"
      "  SPRINDAVAL_MODULE   the module to load when --module is not given\n"
      "  NO_COLOR            set and not empty: no colour in the progress line\n"
      "  TERM                dumb: no progress line\n"
      "  COLUMNS             the width of the progress line when the terminal does not tell it\n"
      "\nExit codes:\n"
      "  0        the image was written (or help, version" +
      std::string(program == "sprindaval" ? ", info, presets, scale" : "") + ")\n"
      "  1        a failure, told in one line on standard error\n"
      "  2        a usage error, naming the option\n"
      "  3        --verify: the image was written, but a stripe differs from the master's own render\n"
      "  128+N    stopped by signal N (130: Ctrl-C); no file is left behind\n";
  text += "\nMore in the manual: man " + program + "\n";
  return text;
}

void AddModuleOption(CLI::App& app, std::optional<std::string>& module) {
  app.add_option("--module", module, "The plugin module to load (default: $SPRINDAVAL_MODULE, next to the program, "
                                     "then ../lib/sprindaval/)")
      ->option_text("PATH")
      ->check(NonEmptyPath());
  // Commands created after this call inherit the setting, which lets --module stand behind the
  // command word as well; a command added earlier would not get it.
  app.fallthrough();
}

// CLI11 keeps references to the bound fields, so options and cli must outlive the parse. The
// timeout and the timing format land in cli as typed and reach options through ApplyRenderOptions.
void AddRenderOutputOptions(CLI::App& render, RenderOptions& options, RenderCliOptions& cli) {
  render.add_option("--preset", options.presetText, "Preset text as the plugin reads it: 0 to 7, anything else the "
                                                    "whole figure (default: none, preset 0)")
      ->option_text("TEXT");
  render.add_option("-o,--output", options.output, "PNG file to write, - for standard output (default: "
                                                   "sprindaval-N.png after the preset)")
      ->option_text("FILE")
      ->check(NonEmptyPath());
  cli.timeout = render.add_option("--timeout", cli.timeoutSeconds, "Node run: fail after this many seconds without a "
                                                                   "message from the workers (default: 30)")
                    ->option_text("SECONDS")
                    ->check(SecondsIn(0.001, 86400.0));
  auto* quiet = render.add_flag("-q,--quiet", options.quiet, "No progress line and no summary line (not with --progress)");
  auto* progress = render.add_flag("--progress", options.progressWithoutTerminal,
                                   "Show progress on standard error even when it is no terminal (under mpirun it never "
                                   "is): the line redrawn in place, or plain lines into a file or for TERM=dumb")
                       ->excludes(quiet);
  // An exclusion works in both directions in CLI11: --progress is refused beside --quiet or
  // --no-progress in either order, while those two may stand together.
  render.add_flag("--no-progress", options.noProgress, "No progress line, even on a terminal")->excludes(progress);
  render.add_option("--timing", cli.timing, "Timing table format: table, csv or json (default: table)")
      ->option_text("FORMAT")
      ->check(OneOf({"table", "csv", "json"}));
  render.add_option("--report", options.report, "Write a self-contained HTML report of the run (image, band map, "
                                                "timeline, figures), also when the run fails")
      ->option_text("FILE.html")
      ->check(NonEmptyPath());
  render.add_option("--trace", options.trace, "Write the run's events in the Trace Event Format (Perfetto UI, "
                                              "chrome://tracing)")
      ->option_text("FILE.json")
      ->check(NonEmptyPath());
  cli.verify = render.add_flag("--verify", options.verify, "Node run: the master renders the image too and compares every "
                                                          "stripe that arrives with its own; exit code 3 names a differing "
                                                          "one");
  render.add_option("--repeat", options.repeat, "Render N times in one process, write the image once, print the "
                                                "minimum, median and maximum of render and encode; the report shows "
                                                "the median render, the trace every one")
      ->option_text("N")
      ->check(WholeNumberIn(1, 10000));
}

TimingFormat TimingFormatNamed(const std::string& name) {
  static const std::map<std::string, TimingFormat> kFormats{
      {"table", TimingFormat::kTable}, {"csv", TimingFormat::kCsv}, {"json", TimingFormat::kJson}};
  // at throws for a name the map does not hold, so a format added to the choices of --timing must
  // be added here too.
  return kFormats.at(name);
}

void ApplyRenderOptions(const RenderCliOptions& cli, RenderOptions& options) {
  // Adding 0.5 rounds to the nearest millisecond, as the cast cuts off the fraction: 0.0016 s
  // becomes 1.6, then 2.1, and so 2 ms instead of 1.
  options.timeout = std::chrono::milliseconds(static_cast<long long>(cli.timeoutSeconds * 1000.0 + 0.5));
  options.timing = TimingFormatNamed(cli.timing);
}

// A single number is a count of nodes, several are the bands of each node: 3 makes three nodes,
// 3,2 makes two nodes with three and two bands. A bands value of 0 or less stands for no --bands.
NodeListChoice ReadNodesOption(const std::string& text, int bands, int hardwareThreads) {
  constexpr int kMost = 4096;
  std::vector<int> values;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    long long v = 0;
    // An empty item is no number, so "2,,3" and "2," fail here. After a trailing comma start
    // equals the text's length, which substr still accepts.
    if (!ReadWholeNumber(item, &v) || v < 1 || v > kMost)
      throw CLI::ValidationError("--nodes", Shown(text) + " is not a node count or a list of band counts (1 to " +
                                                std::to_string(kMost) + " each)");
    values.push_back(static_cast<int>(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  NodeListChoice choice;
  if (values.size() == 1) {
    const int count = values[0];
    choice.bandsAreOffers = bands <= 0;
    // Without --bands the nodes share the machine's threads as evenly as
    // they go (15 over 4: 4,4,4,3), at least one each, and the master
    // spreads the stripes over those offers as over MPI workers'.
    for (int i = 0; i < count; ++i) {
      // The first hardwareThreads % count nodes take one thread more. With 2 threads over 4 nodes
      // the shares are 1, 1, 0, 0, and max lifts the zeros to 1. count is at least 1 here, so the
      // division is defined.
      const int share = hardwareThreads / count + (i < hardwareThreads % count ? 1 : 0);
      choice.bands.push_back(static_cast<DWORD>(bands > 0 ? bands : std::max(1, share)));
    }
  } else {
    if (bands > 0) throw CLI::ValidationError("--bands", "only applies when --nodes is a count, not a list of band counts");
    for (const int v : values) choice.bands.push_back(static_cast<DWORD>(v));
  }
  // Every band is a thread of this process.
  long long total = 0;
  // The limit on each item does not bound the sum: 3000,2000 passes the check above but makes 5000
  // bands.
  for (const DWORD b : choice.bands) total += b;
  if (total > kMost)
    throw CLI::ValidationError("--nodes", Shown(text) + (bands > 0 ? " with --bands " + std::to_string(bands) : std::string()) +
                                              " makes " + std::to_string(total) + " bands, more than the " +
                                              std::to_string(kMost) + " a run may have in all");
  return choice;
}

// Copies argv and rewrites two kinds of --name=value words: a flag loses its value, with the first
// such case noted in *error, and an option with nothing after the sign becomes two words. The
// error is not thrown here, so the caller decides when to report it.
std::vector<std::string> ArgumentWords(const CLI::App& app, int argc, const char* const* argv,
                                       std::optional<std::string>* error) {
  std::vector<std::string> words;
  const CLI::App* command = nullptr;
  bool optionsEnd = false;
  for (int i = 0; i < argc; ++i) {
    const std::string word = argv[i];
    const std::size_t equals = word.find('=');
    if (i == 0 || optionsEnd || word.rfind("--", 0) != 0 || equals == std::string::npos) {
      optionsEnd = optionsEnd || word == "--";
      if (i > 0 && command == nullptr && !word.empty() && word[0] != '-') {
        // With a filter CLI11 returns the defined commands; without one it lists those already
        // parsed, and none is yet.
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
          if (sub->get_name() == word) command = sub;
      }
      words.push_back(word);
      continue;
    }
    const std::string name = word.substr(0, equals);
    const CLI::Option* option = command != nullptr ? command->get_option_no_throw(name) : nullptr;
    // The command's own option goes first; this second look finds program options such as --module
    // written behind the command.
    if (option == nullptr) option = app.get_option_no_throw(name);
    if (option != nullptr && option->get_expected_max() == 0) {
      if (!*error) *error = EscapeForTerminal(name, 60) + " takes no value";
      words.push_back(name);
      continue;
    }
    // The empty value becomes a word of its own: --output= turns into --output and an empty word,
    // which then meets the option's check.
    if (option != nullptr && equals + 1 == word.size()) {
      words.push_back(name);
      words.emplace_back();
      continue;
    }
    words.push_back(word);
  }
  return words;
}

// Returns the command word, or "" when none comes before the end or "--". Options in front of the
// command are checked here and an unknown one throws; words behind it are not looked at.
std::string CheckCommandWord(int argc, const char* const* argv, const std::vector<std::string>& commands,
                             const std::vector<std::string>& valueOptions, const std::vector<std::string>& programOptions) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (std::find(valueOptions.begin(), valueOptions.end(), arg) != valueOptions.end()) {
      // Skips the value too, so that in "--module x.so render" the path is not reported as an
      // unknown command.
      ++i;
      continue;
    }
    if (arg == "--") return "";
    if (!arg.empty() && arg[0] == '-') {
      const std::string name = arg.substr(0, arg.find('='));
      const bool known = std::find(programOptions.begin(), programOptions.end(), arg) != programOptions.end() ||
                         (name != arg && std::find(valueOptions.begin(), valueOptions.end(), name) != valueOptions.end());
      if (!known) throw CLI::ValidationError("unknown option " + EscapeForTerminal(name, 60));
      continue;
    }
    if (std::find(commands.begin(), commands.end(), arg) == commands.end())
      throw CLI::ValidationError("unknown command " + Shown(arg) + " (commands: " + JoinWords(commands, "and") + ")");
    return arg;
  }
  return "";
}

// Picks the wording by the error's class and, for some classes, by a pattern over CLI11's English
// text. Where a pattern does not fit, the last return shows CLI11's own message, so the patterns
// depend on its wording.
std::string UsageMessage(const CLI::ParseError& e) {
  const std::string what = e.what();
  std::smatch m;
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // CLI11 lists the words last first.
    const std::string words = what.substr(what.find(": ") + 2);
    // The last word of the list is the first one typed: from "b --x=1" this takes --x=1, reported
    // as unknown option --x. A list of one word is taken whole.
    const std::string first = words.substr(words.rfind(' ') == std::string::npos ? 0 : words.rfind(' ') + 1);
    if (!first.empty() && first[0] == '-') return "unknown option " + EscapeForTerminal(first.substr(0, first.find('=')), 60);
    return "unexpected argument " + Shown(first);
  }
  if (dynamic_cast<const CLI::RequiresError*>(&e) != nullptr && std::regex_match(what, m, std::regex("(\\S+) requires (\\S+)")))
    return m[1].str() + " needs " + m[2].str();
  if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr && std::regex_match(what, m, std::regex("(\\S+) excludes (\\S+)")))
    return m[1].str() + " cannot be used with " + m[2].str();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    // Two mistakes arrive as this class: "--preset: At Most 1 required but received 2" is a
    // repeated option, the patterns after it are a missing value.
    if (std::regex_match(what, m, std::regex("(\\S+): At Most \\d+ required but received \\d+")))
      return m[1].str() + " is given more than once";
    if (std::regex_match(what, m, std::regex("(\\S+): \\d+ required .* missing")) ||
        std::regex_match(what, m, std::regex("Expected .* arguments to (\\S+).*")))
      return m[1].str() + " needs a value";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && what.find("subcommand") != std::string::npos)
    return "a command is required";
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr &&
      std::regex_match(what, m, std::regex("Could not convert: (\\S+) = (.*)")))
    return m[1].str() + ": " + Shown(m[2].str()) + " is not a valid value";
  return EscapeForTerminal(what, 200);
}

int ParseErrorExit(const CLI::App& app, const CLI::ParseError& e, const std::string& program, std::ostream& out,
                   std::ostream& err, const std::string& command) {
  if (dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr) {
    // CLI11 throws for --help as well, so this is a success. app.help() passes on to the command
    // that was parsed, if there is one.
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
  const std::string message = UsageMessage(e);
  // --module is the program's option: its own help lists it, a command's
  // does not.
  const bool programOption = message.rfind("--module", 0) == 0;
  const std::string where = command.empty() || programOption ? program : program + " " + command;
  err << program << ": " << message << "\n" << "Run '" << where << " --help' for the options.\n";
  return kExitUsage;
}

void ParseCommandLine(CLI::App& app, int argc, const char* const* argv, const std::vector<std::string>& commands,
                      std::string* command) {
  std::optional<std::string> wordError;
  const std::vector<std::string> words = ArgumentWords(app, argc, argv, &wordError);
  // These point into words, which must stay alive and unchanged until the parse is over.
  std::vector<const char*> wordPointers;
  for (const std::string& w : words) wordPointers.push_back(w.c_str());
  const int count = static_cast<int>(wordPointers.size());
  *command = CheckCommandWord(count, wordPointers.data(), commands, {"--module"});
  // Held back until here so that a wrong command or program option is reported first, and *command
  // is already set when the caller handles the error.
  if (wordError) throw CLI::ValidationError(*wordError);
  app.parse(count, wordPointers.data());
}

}  // namespace host
