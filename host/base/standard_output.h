// Standard output fails loudly: output that could not be written (a full
// disk, /dev/full, a closed descriptor) makes the program exit 1 with a
// message instead of 0 with the output lost, as the core utilities do. The
// check flushes the C++ and C streams and closes the descriptor, so that a
// failure only the close reports (a network file system) is seen too.
#pragma once

namespace host {

// Registers the check to run when the program exits (once; `program`
// starts the message and must live until then). A failure prints
// "PROGRAM: cannot write to standard output: REASON" on standard error and
// ends the process with exit code 1.
void CheckStandardOutputAtExit(const char* program);

// The program's name as registered there ("sprindaval" before).
const char* ProgramName();

// Runs the check now and ends the process with `code` (1 on a failure),
// without the rest of the exit's clean-up.
[[noreturn]] void ExitAfterCheckingStandardOutput(int code);

}  // namespace host
