// systemd-resolved's command-line client, for per-link DNS servers and routing domains.
#pragma once

#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// The resolvectl program: "resolvectl" on the search path; tests set DORV_RESOLVECTL.
std::string resolvectl_program();

// Runs resolvectl with `args` as separate arguments (no shell) and gives its standard output.
// Failure to start: the cause under "running resolvectl"; a non-zero exit: "resolvectl failed: {}"
// with its standard error trimmed of white space.
dorv::Result<std::string> run_resolvectl(const std::vector<std::string>& args);

}  // namespace dorv::platform
