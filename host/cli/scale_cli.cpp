/*
 * Declares the options of the scale command and turns their text into the values a sweep works on.
 * AddScaleOptions runs before the parse; simple values then go straight into ScaleOptions, while
 * lists and the format name wait as text in ScaleCliOptions. ApplyScaleOptions runs after the
 * parse and expands that text, leaving the fields of lists that were not given alone. A bad list
 * throws CLI::ValidationError, so the caller has to apply the options where it catches parse
 * errors.
 */
#include "host/cli/scale_cli.h"

#include <algorithm>

#include "host/cli/cli_options.h"
#include "host/run/run.h"
#include "host/session/presets.h"
#include "host/scale/scale_output.h"
#include "host/base/text_escape.h"

namespace host {
namespace {

// Accepts digits only, so a sign, a space or an empty text fails. The limit of 9 characters keeps
// the value at 999999999 or less, which fits an int, and counts leading zeros too. On failure
// *value is left as it was.
bool ReadNumber(const std::string& text, int min, int max, int* value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  const long long v = std::stoll(text);
  if (v < min || v > max) return false;
  *value = static_cast<int>(v);
  return true;
}

// "1,3,15" (with ranges "0-3" where `ranges`) into sorted distinct numbers
// from min to max; throws naming `option`.
std::vector<int> ReadList(const std::string& option, const std::string& text, int min, int max, bool ranges) {
  const std::string what = "'" + EscapeForTerminal(text, 60) + "' is not a list of " + (ranges ? "presets or ranges " : "") +
                           "from " + std::to_string(min) + " to " + std::to_string(max) + (ranges ? " (\"0-3,8\", \"all\")" : " (\"1,3,15\")");
  std::vector<int> out;
  std::size_t start = 0;
  // The body runs at least once, so an empty text is read as one empty item and refused, as are
  // the gaps in "1,,3" and "1,".
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t dash = ranges ? item.find('-') : std::string::npos;
    // A single number becomes a range of one by copying first into last. "3-0" fails the order
    // test, "-3" has an empty first half, and "1-2-3" splits at its first dash, leaving "2-3",
    // which is not a number.
    int first = 0, last = 0;
    const bool ok = dash == std::string::npos
                        ? ReadNumber(item, min, max, &first) && (last = first, true)
                        : ReadNumber(item.substr(0, dash), min, max, &first) && ReadNumber(item.substr(dash + 1), min, max, &last) && first <= last;
    if (!ok) throw CLI::ValidationError(option, what);
    for (int v = first; v <= last; ++v) out.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // std::unique drops only neighbouring equals, so the sort has to come first: "0-2,1" gives
  // 0,1,2,1, then 0,1,1,2, then 0,1,2.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

// CLI11 keeps references to the fields of both records, so they must outlive the parse.
void AddScaleOptions(CLI::App& scale, ScaleOptions& o, ScaleCliOptions& cli) {
  auto* preset = scale.add_option("--preset", cli.preset, "One preset, as the render command reads its text (default: 0)")
                     ->option_text("TEXT");
  auto* presets = scale.add_option("--presets", cli.presets, "Presets to sweep: a list, ranges or all (0-8; 8 is the whole figure)")
                      ->option_text("LIST");
  // Keeps the two assignments to o.presets in ApplyScaleOptions from both taking effect.
  presets->excludes(preset);
  auto* threads = scale.add_option("--threads-list", cli.threads, "Thread counts of the local points (default: 1, 2, 4, ... "
                                                                  "and the hardware threads)")
                      ->option_text("T,T,...");
  auto* nodes = scale.add_option("--nodes-list", cli.nodes, "Also in-process node layouts of these node counts, each as "
                                                            "render --nodes N")
                    ->option_text("N,N,...");
  auto* repeat = scale.add_option("--repeat", o.repeat, "Renders a point, after one warm-up render (default: 5)")
                     ->option_text("N")
                     ->check(WholeNumberIn(1, 10000));
  scale.add_option("--timing", cli.timing, "Output format: table, csv (every render) or json (every render and the "
                                           "statistics) (default: table)")
      ->option_text("FORMAT")
      ->check(OneOf({"table", "csv", "json"}));
  scale.add_option("--report", o.report, "Write a self-contained HTML report with plots")->option_text("FILE.html");
  scale.add_option("--compare", o.compare, "Compare each point with a saved result (scale or render --timing json)")
      ->option_text("FILE.json")
      ->check(NonEmptyPath());
  auto* merge = scale.add_option("--merge", o.merge, "No sweep: put these results (scale or render --timing json) "
                                                     "together, the same points' renders joined")
                    ->option_text("FILE.json...")
                    ->check(NonEmptyPath());
  // Merging renders nothing, so the options that shape a sweep are refused beside it. Only options
  // given on the command line count, so the default repeat does not clash; --timing, --report and
  // --compare stay usable.
  for (CLI::Option* sweep : {preset, presets, threads, nodes, repeat}) merge->excludes(sweep);
  scale.add_flag("-q,--quiet", o.quiet, "No progress line");
  auto* progress = scale.add_flag("--progress", o.progressWithoutTerminal,
                                  "Draw the progress line on standard error even when it is no terminal");
  scale.add_flag("--no-progress", o.noProgress, "No progress line, even on a terminal")->excludes(progress);
}

void ApplyScaleOptions(const ScaleCliOptions& cli, ScaleOptions& o) {
  if (cli.preset) o.presets = {PresetRow(*cli.preset)};
  // "all" is rewritten as a range and takes the same path as a typed list. The upper bound is
  // kHostPresetCount itself, not one less, because the row after the presets is the whole figure.
  // "all" must be the entire text: "all,3" is refused.
  if (cli.presets)
    o.presets = *cli.presets == "all" ? ReadList("--presets", "0-" + std::to_string(kHostPresetCount), 0, kHostPresetCount, true)
                                      : ReadList("--presets", *cli.presets, 0, kHostPresetCount, true);
  if (cli.threads) o.threads = ReadList("--threads-list", *cli.threads, 1, 4096, false);
  if (cli.nodes)
    for (const int n : ReadList("--nodes-list", *cli.nodes, 1, 4096, false)) {
      // Passing 0 for the bands gives each count the same layout as render --nodes N without
      // --bands. "4,2,2" arrives sorted and without repeats, so it adds a layout of 2 nodes and
      // then one of 4. These are appended, while presets and threads are replaced.
      const NodeListChoice choice = ReadNodesOption(std::to_string(n), 0, HardwareThreads());
      o.nodes.push_back({choice.bands, choice.bandsAreOffers});
    }
  o.timing = TimingFormatNamed(cli.timing);
}

}  // namespace host
