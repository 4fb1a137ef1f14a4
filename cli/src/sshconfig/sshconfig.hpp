// The managed OpenSSH configuration: `ssh_config` beside config.json sends every host under the
// default device domain through `dorv stdio`, and one `Include` line in ~/.ssh/config pulls it in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_cli::sshconfig {

struct OpensshVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

// Reads the version out of the text `ssh -V` reports ("OpenSSH_9.5p1, ..."); none when unknown.
std::optional<OpensshVersion> parse_openssh_version(std::string_view report);
// Runs `ssh -V` from the search path; none when it cannot run or says nothing readable.
std::optional<OpensshVersion> probe_openssh();
// `Match final` needs OpenSSH 8.1; an unknown version gets it too.
bool supports_match_final(const std::optional<OpensshVersion>& version);

// One path as a word of the proxy command, which OpenSSH expands (%-tokens) and then hands to the
// user's shell: a path of plain characters in double quotes, any other in single quotes with "%"
// doubled and "'" and "\" written outside the quotes. A path with a line break or another
// control character cannot be written into the file at all.
dorv::Result<std::string> proxy_command_word(std::string_view path);

// The block for the given device domain, `dorv` executable and configuration path.
dorv::Result<std::string> render_block(std::string_view domain, std::string_view exe_path,
                                       std::string_view config_path, bool match_final);

// The block for this program and configuration path (probes OpenSSH, finds the executable).
dorv::Result<std::string> render(const std::filesystem::path& config_path);

// Whether the text of a user's OpenSSH configuration already has an Include of `ssh_config_path`
// as the first argument of a line whose keyword is "include" in any letter case.
bool has_include(std::string_view user_config, std::string_view ssh_config_path);

struct Installed {
  std::filesystem::path ssh_config;   // the managed file
  std::filesystem::path user_config;  // ~/.ssh/config
  bool include_added = false;
};

// Writes `ssh_config` and makes sure ~/.ssh/config includes it.
dorv::Result<Installed> install(const std::filesystem::path& config_path);

}  // namespace dorv_cli::sshconfig
