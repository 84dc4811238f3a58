#include "host/base/standard_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace host {
namespace {

const char* g_program = "sprindaval";

// True when everything written to standard output reached it; otherwise
// the message is on standard error.
bool FlushAndClose() {
  std::cout.flush();
  const bool streamFailed = !std::cout.good();
  int error = 0;
  if (std::fflush(stdout) != 0) error = errno;
  const bool failed = streamFailed || error != 0 || std::ferror(stdout) != 0;
  if (!failed) {
    if (close(STDOUT_FILENO) == 0 || errno == EBADF) return true;
    error = errno;
  }
  std::cerr.flush();
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", g_program,
               error != 0 ? std::strerror(error) : "write error");
  std::fflush(stderr);
  return false;
}

extern "C" void CheckAtExit() {
  if (!FlushAndClose()) _exit(1);
}

}  // namespace

void CheckStandardOutputAtExit(const char* program) {
  static bool registered = false;
  g_program = program;
  if (!registered) registered = std::atexit(CheckAtExit) == 0;
}

void ExitAfterCheckingStandardOutput(int code) {
  const bool ok = FlushAndClose();
  std::cerr.flush();
  std::_Exit(ok ? code : 1);
}

}  // namespace host
