#include "run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace dorv_test {

namespace {

std::vector<std::string> make_env(const ProgramOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : o.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Forks and execs; `fds` are the child's stdin, stdout, stderr.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, const ProgramOptions& o, int in, int out,
            int err) {
  std::vector<std::string> env = make_env(o);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

int wait_bounded(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args, const ProgramOptions& o) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_t pid = spawn(path, args, o, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Standard input is small in tests; a child that does not read it gets EPIPE, which is fine.
  signal(SIGPIPE, SIG_IGN);
  if (!o.stdin_text.empty()) {
    ssize_t ignored = write(in[1], o.stdin_text.data(), o.stdin_text.size());
    (void)ignored;
  }
  close(in[1]);
  ProgramRun run;
  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  run.status = wait_bounded(pid, std::max(left, std::chrono::milliseconds(1)));
  return run;
}

RunningProgram::RunningProgram(const std::string& path, const std::vector<std::string>& args,
                               const ProgramOptions& o) {
  int in[2];
  if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = spawn(path, args, o, in[0], null, null);
  close(in[0]);
  close(null);
  stdin_fd_ = in[1];
}

RunningProgram::~RunningProgram() {
  close_stdin();
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void RunningProgram::close_stdin() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

int RunningProgram::wait(std::chrono::milliseconds timeout) {
  int st = wait_bounded(pid_, timeout);
  reaped_ = true;
  return st;
}

}  // namespace dorv_test
