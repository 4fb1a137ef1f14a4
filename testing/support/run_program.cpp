/*
 * Starts child processes for tests in three ways: run to the end with both outputs collected, run
 * in the background with the output discarded, or run while the test reads the output. The first
 * two share one start function and one bounded wait, which kills a child that is too slow. The
 * third fills a single buffer, from its line search as well as from its wait. A failed start
 * throws std::runtime_error in all three.
 */
#include "run_program.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace dorv_test {

namespace {

// Only `env` is taken from the options; the caller applies the input text and the timeout. `out`
// sets both standard output and standard error.
dorv::platform::Child spawn(const std::string& path, const std::vector<std::string>& args, const ProgramOptions& o,
                            dorv::platform::ChildIo out) {
  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  dorv::platform::SpawnOptions so;
  so.env = o.env;
  so.in = dorv::platform::ChildIo::pipe;
  so.out = out;
  so.err = out;
  auto child = dorv::platform::spawn_child(argv, so);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  return std::move(*child);
}

// The exit code; -1 when a signal ended the child or it outlived `timeout` (then it is killed).
int wait_bounded(dorv::platform::Child& child, std::chrono::milliseconds timeout) {
  auto st = child.wait_for(timeout);
  if (!st) {
    // SIGKILL cannot be caught, so the unbounded wait after it ends and reaps the child.
    child.signal(SIGKILL);
    child.wait();
    return -1;
  }
  return child.signaled() ? -1 : *st;
}

}  // namespace

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args, const ProgramOptions& o) {
  dorv::platform::Child child = spawn(path, args, o, dorv::platform::ChildIo::pipe);
  // Standard input is small in tests; a child that does not read it gets EPIPE, which is fine.
  signal(SIGPIPE, SIG_IGN);
  if (!o.stdin_text.empty()) {
    ssize_t ignored = write(child.stdin_fd(), o.stdin_text.data(), o.stdin_text.size());
    (void)ignored;
  }
  // Gives the child end-of-file; one that reads its input to the end would otherwise run into the
  // timeout.
  child.close_stdin();
  ProgramRun run;
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN; the read must still happen, as its 0 is
      // what marks the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The outputs can close before the process ends, so the wait uses what is left of the same
  // deadline, and at least 1 ms.
  run.status = wait_bounded(child, std::max(left, std::chrono::milliseconds(1)));
  return run;
}

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args,
                               const ProgramOptions& o)
    : child_(spawn(path, args, o, dorv::platform::ChildIo::null)) {}

RunningProgram::~RunningProgram() = default;

void RunningProgram::close_stdin() { child_.close_stdin(); }

int RunningProgram::wait(std::chrono::milliseconds timeout) { return wait_bounded(child_, timeout); }

OutputChild::OutputChild(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                         bool with_stderr, std::vector<std::string> unset) {
  dorv::platform::SpawnOptions o;
  for (const auto& [k, v] : env) o.env[k] = v;
  // Runs after the loop over `env`, so a name in both ends up removed.
  for (const auto& k : unset) o.env[k] = std::nullopt;
  o.in = dorv::platform::ChildIo::null;
  o.out = dorv::platform::ChildIo::pipe;
  if (with_stderr) o.err = dorv::platform::ChildIo::as_stdout;
  o.new_process_group = true;
  auto child = dorv::platform::spawn_child(argv, o);
  if (!child.ok()) throw std::runtime_error(child.error().message());
  child_ = std::move(*child);
}

bool OutputChild::read_more(int ms) {
  if (ended_) return false;
  pollfd p{child_.stdout_fd(), POLLIN, 0};
  // True means only that the output has not ended: a quiet interval gives it too, so callers check
  // their own deadline.
  if (poll(&p, 1, ms) <= 0) return true;
  char b[4096];
  ssize_t n = read(child_.stdout_fd(), b, sizeof b);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buf_.append(b, static_cast<size_t>(n));
  return true;
}

std::string OutputChild::line_starting(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Searches from the start of the buffer each time, so lines read by earlier calls are found
    // too. Only lines ended by a newline count: with "a\nport 5\n" and prefix "port", the second
    // pass has pos 2 and nl 8 and returns "port 5".
    for (size_t pos = 0, nl; (nl = buf_.find('\n', pos)) != std::string::npos; pos = nl + 1)
      if (buf_.compare(pos, prefix.size(), prefix) == 0) return buf_.substr(pos, nl - pos);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !read_more(static_cast<int>(left.count()))) return {};
  }
}

int OutputChild::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Reading on keeps the child from blocking on a full pipe before it can exit.
    if (left.count() <= 0 || !read_more(static_cast<int>(left.count()))) break;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto st = child_.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!st) return -2;
  return child_.signaled() ? -1 : *st;
}

}  // namespace dorv_test
