// Putting the helper in place as a machine service, and taking it away again: its program and
// settings in the program folder, the service through the platform's service manager.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"
#include "dorv/platform/service_manager.hpp"
#include "nethelper/config.hpp"

namespace dorv_cli::nethelper {

inline constexpr std::string_view kServiceName = "dorv-net-helper";
inline constexpr std::string_view kProgramName = "dorv-net-helper";

// The service: the helper program in the program folder, run as `net helper-serve`.
dorv::platform::ServiceSpec helper_service_spec();

// `config` with `sid` appended unless an entry equals it ignoring ASCII case.
HelperConfig admit_sid(HelperConfig config, std::string_view sid);

// Reads the configuration at `path` (missing: empty), admits `sid` and writes the whole file
// back through a temporary file. A file that cannot be read or parsed is left alone and refused,
// so the accounts it admits are never dropped.
dorv::Result<void> update_config(const std::filesystem::path& path, std::string_view sid);

// The whole installation, in a process running as root.
dorv::Result<void> install_service(std::string_view sid);

// The removal, in a process running as root: the service, then the helper's files and the folder
// when it is left empty. Succeeds when nothing is installed.
dorv::Result<void> uninstall_service();

// Runs this program again through sudo or pkexec with `args` and waits for it.
dorv::Result<void> run_elevated_self(const std::vector<std::string>& args);

}  // namespace dorv_cli::nethelper
