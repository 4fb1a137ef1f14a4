// Fixed places in the file system, each with its one test override read here and nowhere else.
#pragma once

#include <optional>
#include <string>

namespace dorv::platform {

// The network helper's log file: /var/log/dorv/net-helper.log; test builds honour DORV_HELPER_LOG_PATH.
std::string helper_log_path();

// The user's home folder: $HOME, else the password database entry.
std::optional<std::string> home_dir();

// The per-user configuration root: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::string> config_home();

// The per-user runtime folder: $XDG_RUNTIME_DIR when set and not empty.
std::optional<std::string> runtime_dir();

// The real user id of this process.
unsigned current_uid();
// The effective user id of this process (the account its files and sockets belong to).
unsigned effective_uid();

}  // namespace dorv::platform
