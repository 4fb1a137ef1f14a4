#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "dorv/platform/spawn.hpp"
#include "dorv/platform/sysutil.hpp"
#include "dorv/common/text.hpp"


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
  SpawnOptions options;
  options.in = ChildIo::null;
  options.out = ChildIo::pipe;
  options.err = ChildIo::null;
  auto child = spawn_child({"hostname"}, options);
  if (!child.ok()) return std::nullopt;
  const int out_fd = child->stdout_fd();

  std::string out;
  bool complete = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{out_fd, POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(left));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) break;
    char buf[512];
    const ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      complete = n == 0;
      break;
    }
    if (out.size() + static_cast<size_t>(n) > kMaxProgramOutput) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!complete) child->signal(SIGKILL);
  child->wait();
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
