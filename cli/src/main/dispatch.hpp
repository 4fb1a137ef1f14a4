// The dispatcher's own steps between the parse and the handler, kept apart so they can be checked
// without running a command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dorv/common/error.hpp"
#include "main/command.hpp"
#include "main/handlers.hpp"
#include "dorv/net/netconfig.hpp"

namespace dorv::main {

// --config as given, else $XDG_CONFIG_HOME/dorv/config.json (~/.config when unset), else
// ./dorv/config.json when no such folder can be found.
std::filesystem::path config_path_for(const std::optional<std::filesystem::path>& given);
Paths paths_for(const std::optional<std::filesystem::path>& given);

// The `login` relay: white space and every trailing "/" removed; must start with https://, or
// with http:// for a loopback host only (the API token must not travel in the clear).
dorv::Result<std::string> normalize_login_relay(std::string_view given);

// The `login` token: white space around it removed; an empty one counts as none; one that holds
// white space or a control character inside is refused.
dorv::Result<std::optional<std::string>> normalize_login_token(const std::optional<std::string>& given);

// The virtual-network settings of --domain, --range and --ipv6, each problem as one message that
// names the option at fault (the range is checked first).
dorv::Result<dorv_net::config::NetConfig> check_domain(std::string_view domain, std::string_view range, bool ipv6);

// True when the error or any of its causes is of `kind`.
bool error_chain_has_type(const dorv::Error& error, std::string_view kind);

// `[user@]<device>` split at the first "@" when both sides are non-empty.
std::pair<std::optional<std::string>, std::string> split_user_device(std::string_view text);

// The local port a tunnel to `service` binds when --port is not given.
std::uint16_t default_local_port(std::string_view service);

// The host that OpenSSH passes to `stdio`, without "." and the default device domain at its end.
std::string strip_device_domain(std::string_view host);

// What `upgrade --self` prints at its end and how the process ends.
struct SelfUpdateClosing {
  std::string out_text;
  std::string err_text;
  // The exit status of the command; none: the routine's outcome decides.
  std::optional<int> exit_status;
  // Set when the error is the routine's outcome unchanged.
  std::optional<dorv::Error> error;
};
SelfUpdateClosing close_self_update(dorv::Result<SelfUpdateOutcome> result);

// Runs the one command of this process (after the parse) and gives its exit status: 0 for a
// handler that succeeded, a child's code for ssh and scp.
Task<int> dispatch(Cli cli);

}  // namespace dorv::main
