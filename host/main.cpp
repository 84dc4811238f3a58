// The sprindaval program: option parsing and exit codes only; the commands
// live in the sprindaval_host library (host/commands.h).
#include <CLI/CLI.hpp>
#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <map>

#include "host/commands.h"
#include "host/run.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SPRINDAVAL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SPRINDAVAL_SANITIZED 1
#endif
#endif

namespace {

// "3" is three nodes with the default band count each; "2,1,4" gives each
// node's band count.
struct NodesOption {
  std::vector<int> values;
};

}  // namespace

int main(int argc, char** argv) {
  // A run's large buffers (the image, stripes in transit between nodes,
  // encoded blocks) live for milliseconds: taking them from the heap rather
  // than from fresh mappings spares a page fault per page on every reuse and
  // the page-table flushes on every core when a mapping is given back.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  CLI::App app{"Renders the escape-time fractal through the Sprindaval plugin module.", "sprindaval"};
  app.set_version_flag("--version", std::string("sprindaval ") + SPRINDAVAL_VERSION);
  app.require_subcommand(1);
  std::optional<std::string> module;
  app.add_option("--module", module, "The plugin module to load (default: $SPRINDAVAL_MODULE, next to the program, "
                                     "then ../lib/sprindaval/)")
      ->type_name("PATH");
  app.fallthrough();

  host::RenderOptions render;
  std::string nodesText;
  int bands = 0;
  double timeoutSeconds = 30.0;
  std::string timing = "table";
  CLI::App* renderCmd = app.add_subcommand("render", "Render an image to PNG and print the timing table");
  renderCmd->add_option("--preset", render.presetText, "Preset text as the plugin reads it (default: none, preset 0)")
      ->type_name("TEXT");
  renderCmd->add_option("-o,--output", render.output, "PNG file to write, - for standard output (default: "
                                                      "sprindaval-N.png after the preset)")
      ->type_name("FILE");
  auto* partsOpt = renderCmd->add_option("--parts", render.parts, "Local run: number of parts (default: ten or more per "
                                                                  "thread, 150 on 15 threads)")
                       ->check(CLI::Range(1, 1 << 20));
  auto* threadsOpt = renderCmd->add_option("--threads", render.threads, "Local run: threads (default: hardware threads)")
                         ->check(CLI::Range(1, 4096));
  auto* nodesOpt =
      renderCmd->add_option("--nodes", nodesText, "In-process worker nodes: a count (3) or bands per node (2,1,4)")
          ->type_name("N|B,B,...");
  auto* bandsOpt = renderCmd->add_option("--bands", bands, "Bands per worker node when --nodes is a count "
                                                           "(default: hardware threads / nodes, at least 1)")
                       ->check(CLI::Range(1, 4096));
  auto* timeoutOpt = renderCmd->add_option("--timeout", timeoutSeconds, "Node run: fail after this many seconds without a "
                                                                        "message from the workers (default: 30)")
                         ->check(CLI::Range(0.001, 86400.0));
  renderCmd->add_flag("-q,--quiet", render.quiet, "No progress line and no summary line");
  renderCmd->add_option("--timing", timing, "Timing table format")->check(CLI::IsMember({"table", "csv", "json"}));
  renderCmd->add_flag("--timing-detail", render.timingDetail, "Local run: one timing row per part instead of the sums per thread");
  partsOpt->excludes(nodesOpt);
  threadsOpt->excludes(nodesOpt);
  bandsOpt->needs(nodesOpt);
  timeoutOpt->needs(nodesOpt);

  app.add_subcommand("info", "Print the module's information block and version block");
  app.add_subcommand("presets", "Print the nine view presets");

  try {
    // Name a mistyped command rather than only saying that one is missing.
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--module") {
        ++i;
        continue;
      }
      if (arg.empty() || arg[0] == '-') continue;
      if (arg != "render" && arg != "info" && arg != "presets")
        throw CLI::ValidationError("unknown command '" + arg + "' (commands: render, info, presets)");
      break;
    }
    app.parse(argc, argv);
    if (renderCmd->parsed() && !nodesText.empty()) {
      std::vector<int> values;
      for (const std::string& item : CLI::detail::split(nodesText, ',')) {
        int v = 0;
        if (!CLI::detail::lexical_cast(item, v) || v < 1 || v > 4096)
          throw CLI::ValidationError("--nodes", "'" + nodesText + "' is not a node count or a list of band counts (1 to 4096 each)");
        values.push_back(v);
      }
      if (values.size() == 1) {
        const int count = values[0];
        const int each = bands > 0 ? bands : std::max(1, host::HardwareThreads() / count);
        render.nodeBands.assign(static_cast<std::size_t>(count), static_cast<DWORD>(each));
      } else {
        if (bands > 0) throw CLI::ValidationError("--bands", "only applies when --nodes is a count, not a list of band counts");
        for (int v : values) render.nodeBands.push_back(static_cast<DWORD>(v));
      }
    }
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return host::kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return host::kExitOk;
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return host::kExitOk;
  } catch (const CLI::ParseError& e) {
    std::cerr << "sprindaval: " << e.what() << "\n" << "Run 'sprindaval --help' for the options.\n";
    return host::kExitUsage;
  }

  try {
    if (app.got_subcommand("info")) return host::RunInfoCommand(module, std::cout, std::cerr);
    if (app.got_subcommand("presets")) return host::RunPresetsCommand(std::cout);

    render.module = module;
    render.timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000.0 + 0.5));
    static const std::map<std::string, host::TimingFormat> kFormats{
        {"table", host::TimingFormat::kTable}, {"csv", host::TimingFormat::kCsv}, {"json", host::TimingFormat::kJson}};
    render.timing = kFormats.at(timing);
    host::CInterruptGuard guard;
    // A successful render ends the process as soon as its output is out
    // (sanitizer builds clean up, so that their leak checks see it).
#if !defined(SPRINDAVAL_SANITIZED)
    render.whenDone = [](int code) {
      std::cout.flush();
      std::cerr.flush();
      if (std::cout.good() && std::cerr.good()) std::_Exit(code);
    };
#endif
    return host::RunRenderCommand(render, guard.Flag(), std::cout, std::cerr);
  } catch (const std::exception& e) {
    // The host's own failures (storage, threads); plugin calls are guarded
    // where they are made.
    std::cerr << "sprindaval: " << e.what() << "\n";
    return host::kExitFailure;
  }
}
