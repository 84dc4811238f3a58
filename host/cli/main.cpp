// The sprindaval program: what belongs to the process; the words are parsed
// and the commands run by RunSprindavalProgram (host/cli/program.h).
#include <malloc.h>

#include <iostream>

#include "host/base/standard_output.h"
#include "host/base/stop_signals.h"
#include "host/cli/program.h"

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
  host::ProgramHooks hooks;
  hooks.stoppable = [](const std::function<int(const std::atomic<bool>*)>& command) {
    host::CInterruptGuard guard;
    const int code = command(guard.Flag());
    host::HoldInterruptsUntilExit();
    return code;
  };
  // A successful render ends the process as soon as its output is out
  // (sanitizer builds clean up, so that their leak checks see it); a
  // stop signal from then on no longer changes the exit code.
#if !defined(SPRINDAVAL_SANITIZED)
  hooks.whenRenderDone = [](int code) {
    host::HoldInterruptsUntilExit();
    host::ExitAfterCheckingStandardOutput(code);
  };
#endif
  return host::RunSprindavalProgram(argc, argv, std::cout, std::cerr, hooks);
}
