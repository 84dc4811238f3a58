/*
 * One process-wide record keeps the signal that ended the job: the handler writes it and tells the
 * transport in the same step, and the exit code is read from it later.
 */
#include "host/mpi/job_termination.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "host/transport/mpi/mpi_transport.h"
#include "host/session/commands.h"
#include "host/base/stop_signals.h"

namespace host::mpi_job {
namespace {

CSignalRecord g_terminatedBy;

extern "C" void OnTerminate(int signal) { NoteTermination(signal); }

}  // namespace

void NoteTermination(int signal) noexcept {
  g_terminatedBy.Note(signal);
  CMpiTransport::NoteTermination();
}

void InstallTerminationHandler(int signal) {
  struct sigaction action {};
  action.sa_handler = OnTerminate;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

int TerminatedExitCode() { return g_terminatedBy.ExitCode(kExitFailure); }

void LeaveNow(int code) {
  std::cout.flush();
  std::cerr.flush();
  // std::_Exit runs no destructors or atexit handlers and need not flush stdio, so buffered text
  // must go out first.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace host::mpi_job
