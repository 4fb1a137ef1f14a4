// The lab device agent (lab/agent) as a child process of a test, connected to a LabRelay as
// dev_alpha with the given identity seed; its status lines are read from its standard output.
#pragma once

#include <string>
#include <vector>

#include "dorv/platform/spawn.hpp"
#include "lab_relay.hpp"

namespace dorv_test {

class LabAgent {
 public:
  // `extra` goes after the usual arguments; `relay_url` replaces the relay's own URL when set.
  LabAgent(const LabRelay& relay, const std::string& seed, std::vector<std::string> extra = {},
           std::string relay_url = {});
  ~LabAgent();
  LabAgent(const LabAgent&) = delete;
  LabAgent& operator=(const LabAgent&) = delete;

  // Waits (up to 10 s) for a status line, consuming the output up to it; false on timeout.
  bool wait_for(const std::string& line);

 private:
  dorv::platform::Child child_;
  int fd_ = -1;  // the child's standard output, held by child_
  std::string out_;
};

}  // namespace dorv_test
