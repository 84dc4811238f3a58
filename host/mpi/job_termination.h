// A rank's end when the launcher ends the job: the signal that did it
// (SIGTERM from the launcher, or SIGINT from a launcher that passes Ctrl-C
// on), noted for the transport and for the rank's exit code, and the way out
// without MPI_Finalize.
#pragma once

namespace host::mpi_job {

// The handler for `signal` from now on: notes the signal (the first one
// counts) and tells the transport (CMpiTransport::NoteTermination). Install
// it after MPI_Init_thread, so that the library's own handlers do not
// replace it.
void InstallTerminationHandler(int signal);

// What that handler does; async-signal-safe, for a handler of the caller's
// own (the master's interrupt filter).
void NoteTermination(int signal) noexcept;

// 128 + the signal that ended the job on this rank; 1 (failure) for none.
int TerminatedExitCode();

// Leaves at once with `code`, without MPI_Finalize (the launcher is ending
// the job and the other processes may be gone), flushing the standard
// streams first.
[[noreturn]] void LeaveNow(int code);

}  // namespace host::mpi_job
