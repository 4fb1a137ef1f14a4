#include "dorv/platform/child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dorv::platform {

dorv::Result<Child> spawn_child(const SpawnSpec& req) {
  if (req.argv.empty()) return dorv::Error("no program to start");
  SpawnOptions o;
  o.in = ChildIo::null;
  o.out = ChildIo::null;
  o.err = ChildIo::as_stdout;
  // A log that cannot be opened (or is a symbolic link) leaves the output on /dev/null.
  if (!req.log_file.empty()) {
    const int probe = ::open(req.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (probe >= 0) {
      ::close(probe);
      o.out = ChildIo::file;
      o.out_file = req.log_file;
      o.append_files = true;
    }
  }
  if (req.cwd) o.cwd = *req.cwd;
  o.new_session = req.new_session;
  o.default_signals = true;
  o.outlive_owner = true;
  for (const auto& u : req.unset_env) o.env[u] = std::nullopt;
  auto child = spawn_child(req.argv, o);
  if (!child.ok()) {
    // The system's reason, as callers show it.
    auto causes = child.error().causes();
    return causes.empty() ? std::move(child).error() : dorv::Error(causes.back());
  }
  return child;
}

bool pid_alive(uint32_t pid) {
  if (pid == 0 || pid > uint32_t(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) {
    // A child of ours that has ended but not been reaped still answers: look at its state.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return true;
    buf[n] = 0;
    const char* close_paren = std::strrchr(buf, ')');
    return !(close_paren && close_paren[1] == ' ' && close_paren[2] == 'Z');
  }
  return errno == EPERM;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace dorv::platform
