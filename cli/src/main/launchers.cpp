/*
 * Turns a tunnel's local port and the user's words into `ssh` or `scp` command lines, runs them as
 * child processes, and formats ages and quoted words. For scp, two passes share is_scp_remote:
 * scp_remote_host finds the one device to reach, and rewrite_scp_args points the same arguments at
 * localhost. The rewrite drops the device name, so the host has to be read first. A built command
 * goes to run_child, or to start_child and later wait_child with the returned process id.
 */
#include "main/launchers.hpp"

#include <csignal>

#include <chrono>
#include <cstring>

#include "dorv/platform/spawn.hpp"

namespace dorv::main {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Folds just A to Z, so the result does not depend on the locale; `Pi5` and `pi5` count as one
// device in scp_remote_host.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The host of a remote argument: after the first "@" of the part before the first ":".
std::string remote_host(std::string_view arg) {
  // With no ":" find gives npos and substr keeps the whole argument. For `pi@raspi5:~/a` the head
  // is `pi@raspi5` and the result `raspi5`; cutting the head first keeps an "@" in the path out of
  // the search.
  std::string_view head = arg.substr(0, arg.find(':'));
  size_t at = head.find('@');
  return std::string(at == std::string_view::npos ? head : head.substr(at + 1));
}

constexpr std::string_view kNoRemote =
    "no remote target — use `[user@]<device>:path` (e.g. dorv scp file pi@raspi5:~/)";

}  // namespace

// OpenSSH keeps the first value it obtains for an option, and both callers put these defaults
// ahead of the user's words, so a default left in would beat the user's own setting. The names are
// searched anywhere in an argument, which covers `-oLogLevel=DEBUG` as one word and `-o`
// `LogLevel=DEBUG` as two.
void ssh_default_options(std::vector<std::string>& cmd, const std::vector<std::string>& user_args) {
  bool known_hosts = false, strict = false, log_level = false;
  for (const auto& a : user_args) {
    if (contains(a, "UserKnownHostsFile")) known_hosts = true;
    if (contains(a, "StrictHostKeyChecking")) strict = true;
    if (contains(a, "LogLevel") || starts_with(a, "-v") || a == "-q") log_level = true;
  }
  if (!known_hosts) cmd.insert(cmd.end(), {"-o", "UserKnownHostsFile=/dev/null"});
  if (!strict) cmd.insert(cmd.end(), {"-o", "StrictHostKeyChecking=accept-new"});
  if (!log_level) cmd.insert(cmd.end(), {"-o", "LogLevel=ERROR"});
}

BuiltCommand ssh_argv(std::uint16_t port, const std::optional<std::string>& user,
                      const std::vector<std::string>& extra) {
  BuiltCommand c{"ssh", {"-p", std::to_string(port)}};
  ssh_default_options(c.args, extra);
  c.args.push_back(user ? *user + "@127.0.0.1" : std::string("127.0.0.1"));
  c.args.insert(c.args.end(), extra.begin(), extra.end());
  return c;
}

BuiltCommand scp_argv(std::uint16_t port, const std::vector<std::string>& rewritten) {
  BuiltCommand c{"scp", {"-P", std::to_string(port)}};
  ssh_default_options(c.args, rewritten);
  c.args.insert(c.args.end(), rewritten.begin(), rewritten.end());
  return c;
}

bool is_scp_remote(std::string_view arg) {
  size_t colon = arg.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view head = arg.substr(0, colon);
  // A "/" before the first ":" marks a local path, so `./a:b` stays local while `pi5:a/b` is
  // remote. An empty head passes too: `:b` counts as remote, and scp_remote_host skips it for lack
  // of a host.
  return !starts_with(head, "-") && !contains(head, "/");
}

dorv::Result<std::string> scp_remote_host(const std::vector<std::string>& args) {
  std::optional<std::string> found;
  for (const auto& a : args) {
    if (starts_with(a, "-") || !is_scp_remote(a)) continue;
    std::string host = remote_host(a);
    if (host.empty()) continue;
    if (!found) {
      found = std::move(host);
    } else if (!ascii_iequal(*found, host)) {
      return dorv::Error("'" + a + "' names the device '" + host + "' but '" + *found +
                         "' was named first — one dorv scp reaches one device; copy through this machine in "
                         "two steps");
    }
  }
  if (!found) return dorv::Error(std::string(kNoRemote));
  return *found;
}

std::vector<std::string> rewrite_scp_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    if (!is_scp_remote(a)) {
      out.push_back(a);
      continue;
    }
    // is_scp_remote has confirmed the ":", so this index is valid. `pi@raspi5:~/a` becomes
    // `pi@localhost:~/a`; what follows the first ":" is copied untouched, further colons included.
    size_t colon = a.find(':');
    std::string_view head = std::string_view(a).substr(0, colon);
    size_t at = head.find('@');
    std::string user = at == std::string_view::npos ? std::string() : std::string(head.substr(0, at)) + "@";
    out.push_back(user + "localhost:" + a.substr(colon + 1));
  }
  return out;
}

dorv::Result<int> run_child(const BuiltCommand& command) {
  auto pid = start_child(command);
  if (!pid) return pid;
  return wait_child(*pid);
}

dorv::Result<int> start_child(const BuiltCommand& command) {
  std::vector<std::string> argv = {command.program};
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  auto child = dorv::platform::spawn_child(argv);
  if (!child) {
    // The system's reason alone, as the launch has always reported it; callers add their context.
    auto causes = child.error().causes();
    return causes.empty() ? std::move(child).error() : dorv::Error(causes.back());
  }
  return static_cast<int>(child->release());
}

void stop_child(int pid) { dorv::platform::signal_process(static_cast<pid_t>(pid), SIGTERM); }

int child_exit_descriptor(int pid) { return dorv::platform::process_exit_descriptor(static_cast<pid_t>(pid)); }

dorv::Result<int> wait_child(int pid) { return dorv::platform::wait_process(static_cast<pid_t>(pid)); }

bool open_with_shell(const std::string& target) {
  auto code = run_child(BuiltCommand{"xdg-open", {target}});
  return code.ok() && *code == 0;
}

// A moment in the future counts as zero and gives `0s`. Division truncates to whole units: 59999
// ms is `59s`, 60000 ms is `1m`, and 5400000 ms, an hour and a half, is `1h`.
std::string format_age_at(std::int64_t moment_ms, std::int64_t now_ms) {
  std::int64_t d = now_ms - moment_ms;
  if (d < 0) d = 0;
  if (d < 60000) return std::to_string(d / 1000) + "s";
  if (d < 3600000) return std::to_string(d / 60000) + "m";
  if (d < 86400000) return std::to_string(d / 3600000) + "h";
  return std::to_string(d / 86400000) + "d";
}

std::string format_age(std::int64_t moment_ms) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (now < 0) now = 0;
  return format_age_at(moment_ms, now);
}

void push_quoted_arg(std::vector<std::string>& words, std::string_view arg) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\\' ||
           std::string_view("-_./:=+@%,").find(c) != std::string_view::npos;
  };
  // The empty word starts out as not plain, so it is written as a pair of quotes and stays visible
  // as a word.
  bool all_plain = !arg.empty();
  for (char c : arg) all_plain = all_plain && plain(c);
  if (all_plain) {
    words.emplace_back(arg);
    return;
  }
  std::string q = "\"";
  for (char c : arg) {
    if (c == '"') q += '\\';
    q += c;
  }
  q += '"';
  words.push_back(std::move(q));
}

}  // namespace dorv::main
