// The frame around the one command of this process: the thread "dorv-main" with a 16 MiB stack,
// the runtime on it, the command routine driven to its end, the exit status and the error report.
#pragma once

#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::main {

// Process start: keeps the raw arguments, runs main(), prints the error report and gives the
// exit status (the command's own, 1 on any failure).
int process_start(int argc, char** argv);

// Starts "dorv-main", waits for it and takes its outcome ("the main thread panicked" when an
// exception escaped on it).
dorv::Result<int> main();
// Runs on "dorv-main".
dorv::Result<int> main_thread_body();
// Builds the runtime, drives run_cli() on this thread to its end, drops the runtime and gives the
// command's exit status.
dorv::Result<int> run_main_runtime();

// Asks the frame to end the process as soon as the command routine returns: its outcome is
// reported and the output flushed as usual, but the runtime is not taken down (no waking and
// joining of its threads, no unwinding of tasks still parked, no exit-time destructors). For
// commands whose end the user waits on (ssh, scp) once everything they started has ended.
void end_process_with_command();

// The process's command line exactly as started (program path first), before any parsing.
const std::vector<std::string>& raw_args();

}  // namespace dorv::main
