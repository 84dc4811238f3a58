// The sprindaval program: option parsing and exit codes only; the commands
// live in the sprindaval_host library (host/commands.h).
#include <malloc.h>

#include <cstdlib>
#include <iostream>

#include "host/cli_options.h"
#include "host/commands.h"
#include "host/run.h"
#include "host/standard_output.h"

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
  host::CheckStandardOutputAtExit("sprindaval");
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
  host::AddModuleOption(app, module);

  host::RenderOptions render;
  host::RenderCliOptions renderCli;
  std::string nodesText;
  int bands = 0;
  CLI::App* renderCmd = app.add_subcommand("render", "Render an image to PNG and print the timing table");
  host::AddRenderOutputOptions(*renderCmd, render, renderCli);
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
  renderCmd->add_flag("--timing-detail", render.timingDetail, "Local run: one timing row per part instead of the sums per thread");
  partsOpt->excludes(nodesOpt);
  threadsOpt->excludes(nodesOpt);
  bandsOpt->needs(nodesOpt);
  renderCli.timeout->needs(nodesOpt);

  app.add_subcommand("info", "Print the module's information block and version block");
  app.add_subcommand("presets", "Print the nine view presets");

  try {
    host::CheckCommandWord(argc, argv, {"render", "info", "presets"}, {"--module"});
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
  } catch (const CLI::ParseError& e) {
    return host::ParseErrorExit(app, e, "sprindaval", std::cout, std::cerr);
  }

  try {
    if (app.got_subcommand("info")) return host::RunInfoCommand(module, std::cout, std::cerr);
    if (app.got_subcommand("presets")) return host::RunPresetsCommand(std::cout);

    render.module = module;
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
