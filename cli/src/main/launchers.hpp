// The local programs a tunnel command ends in: the `ssh` and `scp` command lines built against the
// loopback tunnel, running such a child with the console handed over and passing on its exit
// code, opening a file or URL with the desktop's associated program, and two small text helpers
// (the age of a timestamp, one shell-quoted word). The default local port of a service is
// `default_local_port` in dispatch.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::main {

// A program found through PATH and its arguments, each one word.
struct BuiltCommand {
  std::string program;
  std::vector<std::string> args;
  friend bool operator==(const BuiltCommand&, const BuiltCommand&) = default;
};

// Appends the OpenSSH defaults ("-o" "Key=value" pairs) that the user's arguments do not override.
void ssh_default_options(std::vector<std::string>& cmd, const std::vector<std::string>& user_args);

// ssh -p PORT [defaults] [user@]127.0.0.1 [extra…]. The destination comes before the user's words:
// OpenSSH reads options after it as well, and a remote command among the words stays a command.
BuiltCommand ssh_argv(std::uint16_t port, const std::optional<std::string>& user,
                      const std::vector<std::string>& extra);

// scp -P PORT [defaults] [rewritten…].
BuiltCommand scp_argv(std::uint16_t port, const std::vector<std::string>& rewritten);

// True when `arg` names a remote path: it has ":" and the part before the first ":" neither
// starts with "-" nor contains "/".
bool is_scp_remote(std::string_view arg);

// The device host of the first remote argument with a non-empty host. Errors: no such argument,
// or a later remote argument that names a different device (one run reaches one device).
dorv::Result<std::string> scp_remote_host(const std::vector<std::string>& args);

// Every remote argument pointed at the local tunnel: "[user@]localhost:path".
std::vector<std::string> rewrite_scp_args(const std::vector<std::string>& args);

// Starts the program with the console's standard handles and environment and waits for it (call
// on the blocking pool). The exit code, or 128 + the signal number for a child killed by a
// signal; an error when it could not be started.
dorv::Result<int> run_child(const BuiltCommand& command);

// The two halves of run_child, for a child that runs while other work goes on: start_child starts
// it (an error when it could not be started) and gives its process id; wait_child waits for it
// (call on the blocking pool) and gives what run_child gives. stop_child asks a started child to
// end (SIGTERM); wait_child still collects it.
dorv::Result<int> start_child(const BuiltCommand& command);
dorv::Result<int> wait_child(int pid);
void stop_child(int pid);
// A descriptor that becomes readable once the started child `pid` has ended, so its end can be
// awaited on an event loop instead of a blocking thread (wait_child then returns at once); -1
// where the system gives none. The caller closes it.
int child_exit_descriptor(int pid);

// Opens a file or URL with the desktop's associated program ("xdg-open", started without a
// shell). True when the opener ran and ended with exit code 0.
bool open_with_shell(const std::string& target);

// "{n}s", "{n}m", "{n}h" or "{n}d" since `moment_ms` (milliseconds since the Unix epoch).
std::string format_age(std::int64_t moment_ms);
// The same with the current time given.
std::string format_age_at(std::int64_t moment_ms, std::int64_t now_ms);

// Appends `arg` as one word a user can paste into a shell: plain words unchanged, anything else
// (and the empty word) in double quotes with inner double quotes escaped.
void push_quoted_arg(std::vector<std::string>& words, std::string_view arg);

}  // namespace dorv::main
