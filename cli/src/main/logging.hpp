// Logging set-up, once per process before the command line is parsed: the helper's log file for
// `net helper-serve`, standard error otherwise; the filter from DORV_LOG or the default.
#pragma once

#include <string>
#include <vector>

namespace dorv::main {

// The log-filter variable.
inline constexpr const char* kLogFilterVar = "DORV_LOG";
inline constexpr const char* kConsoleDefaultFilter = "warn,turn=error";
inline constexpr const char* kHelperDefaultFilter = "info";

// True when the first argument after the program path is exactly "net" and the second exactly
// "helper-serve".
bool is_helper_mode(const std::vector<std::string>& raw_args);

// Installs the process-wide logging output from raw_args() and the environment. Later calls do
// nothing.
void init_logging();

}  // namespace dorv::main
