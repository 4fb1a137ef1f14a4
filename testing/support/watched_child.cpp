/*
 * Runs a program with its output and error joined on one pipe and gathers what it writes in buf_,
 * which only grows. Reading happens in read_more alone: line_starting calls it until a wanted line
 * is complete, and wait calls it until the pipe ends, then collects the exit status.
 */
#include "support/watched_child.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace dorv_test {

WatchedChild::WatchedChild(std::vector<std::string> args, const std::map<std::string, std::string>& env) {
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    ::close(p[0]);
    ::close(p[1]);
    for (auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    ::unsetenv("DORV_LOG");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  out_ = p[0];
}

WatchedChild::~WatchedChild() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
}

std::string WatchedChild::line_starting(const std::string& prefix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    // Only text closed by a newline is compared, so a half-received line is not returned. Each
    // search starts at the front of buf_ and finds earlier lines again.
    for (size_t pos = 0, nl; (nl = buf_.find('\n', pos)) != std::string::npos; pos = nl + 1)
      if (buf_.compare(pos, prefix.size(), prefix) == 0) return buf_.substr(pos, nl - pos);
    // Short polls let the deadline be checked while the child is silent.
    if (std::chrono::steady_clock::now() > deadline || !read_more(200)) return {};
  }
}

int WatchedChild::wait() {
  while (read_more(10000)) {
  }
  int st = 0;
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
  // A child ended by a signal has no exit code and gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool WatchedChild::read_more(int ms) {
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return true;
  char b[4096];
  ssize_t n = ::read(out_, b, sizeof b);
  if (n <= 0) return false;
  buf_.append(b, static_cast<size_t>(n));
  return true;
}

}  // namespace dorv_test
