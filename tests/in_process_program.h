// Runs the sprindaval program in the test's own process, through
// RunSprindavalProgram (host/cli/program.h), for the tests where a child
// process adds nothing: the same ProgramRun in (arguments, environment
// changes, working folder), the same ProgramResult out (exit code, standard
// output, standard error), so a test reads alike whichever way it runs.
//
// What differs from RunProgram (tests/run_program.h):
// - no signals, terminals, descriptors, limits or users: `act`,
//   `stdoutPath`, `descriptors`, `fileSizeLimit` and `user` are refused
//   (those tests need the process);
// - the environment and the working folder are the process's own, changed
//   for the call and put back after it; the program's threads have ended
//   when it returns (no whenDone exit), so nothing reads them meanwhile;
// - descriptor 1 is a temporary file for the call, so bytes written there
//   (-o -, /dev/stdout) come back too: `out` holds them, then what the
//   program wrote to its output stream;
// - the module is found as the program finds it: beside the executable, and
//   the test programs sit beside the module in the build tree;
// - a call still going after the deadline is a hang: the test program ends
//   with the command line on standard error (a thread cannot be killed).
// Not thread-safe: one call at a time, from the test's main thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/cli/program.h"
#include "tests/run_program.h"

namespace testing_support {

inline ProgramResult RunInProcess(const ProgramRun& run) {
  ProgramResult result;
  if (run.act || !run.stdoutPath.empty() || run.user || !run.descriptors.empty() || run.fileSizeLimit >= 0) {
    ADD_FAILURE() << CommandLine(run.args) << ": signals, descriptors, limits and users need RunProgram";
    return result;
  }
  // Descriptor 1 goes into a file of its own for the call.
  char stdoutName[] = "/tmp/sprindaval-stdout.XXXXXX";
  const int captured = mkstemp(stdoutName);
  if (captured < 0) {
    ADD_FAILURE() << CommandLine(run.args) << ": no file for its standard output";
    return result;
  }
  unlink(stdoutName);
  // The environment and the folder, as the child would have them.
  std::vector<std::pair<std::string, std::optional<std::string>>> previous;
  for (const auto& [key, value] : run.env) {
    const char* now = std::getenv(key.c_str());
    previous.emplace_back(key, now != nullptr ? std::optional<std::string>(now) : std::nullopt);
    if (value)
      setenv(key.c_str(), value->c_str(), 1);
    else
      unsetenv(key.c_str());
  }
  const std::filesystem::path folder = std::filesystem::current_path();
  if (!run.cwd.empty()) std::filesystem::current_path(run.cwd);

  std::fflush(stdout);
  const int savedStdout = dup(STDOUT_FILENO);
  dup2(captured, STDOUT_FILENO);

  std::mutex lock;
  std::condition_variable changed;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> held(lock);
    if (!changed.wait_for(held, run.deadline, [&] { return finished; })) {
      dup2(savedStdout, STDOUT_FILENO);
      std::fprintf(stderr, "%s\nstill running in-process after %lld s: the test program ends here\n",
                   CommandLine(run.args).c_str(), static_cast<long long>(run.deadline.count()));
      std::abort();
    }
  });
  std::vector<const char*> argv;
  for (const std::string& a : run.args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  result.code = host::RunSprindavalProgram(static_cast<int>(run.args.size()), argv.data(), out, err);
  {
    std::lock_guard<std::mutex> held(lock);
    finished = true;
  }
  changed.notify_one();
  watchdog.join();

  std::fflush(stdout);
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  lseek(captured, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = read(captured, buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(n));
  close(captured);
  result.out += out.str();
  result.err = err.str();

  std::filesystem::current_path(folder);
  for (const auto& [key, value] : previous) {
    if (value)
      setenv(key.c_str(), value->c_str(), 1);
    else
      unsetenv(key.c_str());
  }
  return result;
}

}  // namespace testing_support
