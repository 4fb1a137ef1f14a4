// Starting other programs without a shell: every argument reaches the child as one argv element,
// exactly as given, so no character of it can change what runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// Runs `argv[0]` (looked up on the search path) with the console's standard handles and waits for
// it. Returns its exit code; a child ended by a signal gives 128 + the signal number. Fails when
// the program cannot be started.
dorv::Result<int> run_inherited(const std::vector<std::string>& argv);

struct CapturedRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `argv[0]` with standard input from /dev/null and collects its standard output and error,
// each cut at `max_bytes` (the rest is read and dropped). Fails when it cannot be started.
dorv::Result<CapturedRun> run_captured(const std::vector<std::string>& argv, std::size_t max_bytes = 64 * 1024);

}  // namespace dorv::platform
