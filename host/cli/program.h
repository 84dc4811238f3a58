// The sprindaval program from its words to its exit code: the command line
// parsed (host/cli/cli_options.h), the command run, a failure of the host's
// own (storage, threads) turned into one line and exit code 1. main() adds
// only what belongs to a process: the allocator's settings, the check of
// standard output at exit, the stop signals' handlers and the early exit
// after a render. Tests run it in-process with streams of their own.
//
// Results go to `out`, notes, usage errors and failures to `err`. Bytes
// meant for descriptors (`-o -`, /dev/stdout) and the progress line still go
// to descriptors 1 and 2, as the outputs and the display open them.
#pragma once

#include <atomic>
#include <functional>
#include <iosfwd>

namespace host {

struct ProgramHooks {
  // Runs a command that a stop signal should stop cleanly (render, scale),
  // handing it the flag to watch. Empty: the command runs with no flag.
  std::function<int(const std::function<int(const std::atomic<bool>* interrupt)>& command)> stoppable;
  // Called with the exit code once a render has written all its output
  // (RenderOptions::whenDone). Empty: the render cleans up and returns.
  std::function<void(int)> whenRenderDone;
};

int RunSprindavalProgram(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                         const ProgramHooks& hooks = {});

}  // namespace host
