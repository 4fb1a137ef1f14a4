#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "dorv/platform/sysutil.hpp"
#include "dorv/common/text.hpp"

extern char** environ;

namespace dorv::platform {

namespace {

constexpr size_t kMaxNameChars = 40;
// A host name is short; more output than this is not a name worth reading further.
constexpr size_t kMaxProgramOutput = 4096;
constexpr int kProgramTimeoutMs = 5000;

// A variable counts when it is set and valid UTF-8, even when empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!dorv::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// Runs `hostname` without arguments and with empty standard input; its standard output when it
// could be started and the output is UTF-8. The exit code is not looked at.
std::optional<std::string> hostname_program_output() {
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "hostname";
  char* argv[] = {arg0, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, "hostname", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    return std::nullopt;
  }

  std::string out;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{out_pipe[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    char buf[512];
    const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    if (out.size() + static_cast<size_t>(n) > kMaxProgramOutput) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(out_pipe[0]);
  if (!complete) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!complete || !dorv::text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace

std::string short_host_name(std::string_view raw) {
  std::string_view s = dorv::text::trim_unicode(raw);
  if (const size_t dot = s.find('.'); dot != std::string_view::npos) s = s.substr(0, dot);
  s = dorv::text::trim_unicode(s);
  if (s.empty()) return "unknown";
  size_t pos = 0;
  for (size_t n = 0; n < kMaxNameChars && pos < s.size(); ++n) dorv::text::next_char(s, pos);
  return std::string(s.substr(0, pos));
}

std::string hostname() {
  std::optional<std::string> raw = env_text("HOSTNAME");
  if (!raw) raw = env_text("COMPUTERNAME");
  if (!raw) raw = hostname_program_output();
  return short_host_name(raw.value_or(std::string()));
}

}  // namespace dorv::platform
