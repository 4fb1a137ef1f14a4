// A child process whose standard output and error arrive on one pipe that the test reads while
// it runs: wait for a line, then signal it, then collect the rest and its exit status. The
// line-reading child of the test support, started the way the network tests need it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/run_program.hpp"

namespace dorv_test {

class WatchedChild : public OutputChild {
 public:
  // Runs `args` (looked up on PATH) with `env` set on top of this process's environment (an empty
  // value removes the variable) and DORV_LOG removed.
  WatchedChild(std::vector<std::string> args, const std::map<std::string, std::string>& env);

  // Waits for the end (up to 60 s), the output left appended; -2 when the child still runs.
  int wait() { return OutputChild::wait(std::chrono::seconds(60)); }
};

}  // namespace dorv_test
