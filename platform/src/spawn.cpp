/*
 * Starts child processes and follows them to their end. spawn_child prepares descriptors,
 * arguments and environment in the parent, then uses posix_spawnp, or fork and exec when the child
 * must end with its parent. The resulting Child owns the pid and this process's pipe ends, and its
 * destructor kills and reaps a child still running unless it may outlive its owner. Once reaped_
 * is set the pid is not signalled or waited for again, because the system may reuse the number.
 */
#include "dorv/platform/spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace dorv::platform {

namespace {

dorv::Error start_error(const std::vector<std::string>& argv, int err) {
  return dorv::os_error(err).context("starting " + (argv.empty() ? std::string("(nothing)") : argv[0]));
}

}  // namespace

dorv::Result<int> run_inherited(const std::vector<std::string>& argv) {
  DORV_TRY_AS(Child child, spawn_child(argv));
  return child.wait();
}

dorv::Result<CapturedRun> run_captured(const std::vector<std::string>& argv, std::size_t max_bytes) {
  SpawnOptions options;
  options.in = ChildIo::null;
  options.out = ChildIo::pipe;
  options.err = ChildIo::pipe;
  DORV_TRY_AS(Child child, spawn_child(argv, options));
  CapturedRun run;
  // Both pipes are watched together: draining one to its end first could leave the child blocked
  // on the other, once full.
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // poll() skips negative descriptors, so this retires the slot. The pipe end itself still
        // belongs to child, which closes it.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::string& sink = *sinks[i];
      // Output past the limit is read but dropped, so the child does not block on a full pipe.
      // With max_bytes 5000 and two reads of 4096, the second adds 904 bytes.
      if (sink.size() < max_bytes) sink.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), max_bytes - sink.size()));
    }
  }
  run.status = child.wait();
  return run;
}

namespace {

std::vector<std::string> child_env(const SpawnOptions& o) {
  std::map<std::string, std::string> env;
  if (!o.clear_env) {
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      auto eq = kv.find('=');
      // emplace keeps the first of duplicate names, and entries without '=' are skipped.
      if (eq != std::string_view::npos) env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
  }
  // Applied last, so these settings win over inherited ones; an entry without a value removes the
  // name.
  for (const auto& [k, v] : o.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The descriptors a child starts with, opened here (close-on-exec) before it starts; `theirs`
// are the child's 0, 1, 2 (-1: inherited), `ours` this process's pipe ends.
struct ChildFds {
  int theirs[3] = {-1, -1, -1};
  int ours[3] = {-1, -1, -1};
  std::vector<int> opened;
  // Closes only the child's ends. Those in ours pass to the Child, or are closed by spawn_child if
  // opening fails. If the parent kept the child's write ends, its reads would never see end of
  // file.
  ~ChildFds() {
    for (int fd : opened) ::close(fd);
  }
  int keep(int fd) {
    opened.push_back(fd);
    return fd;
  }
};

dorv::Result<void> open_fds(const SpawnOptions& o, ChildFds& fds) {
  const ChildIo kinds[3] = {o.in, o.out, o.err};
  for (int i = 0; i < 3; ++i) {
    switch (kinds[i]) {
      case ChildIo::inherit:
        break;
      case ChildIo::null: {
        int fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
        if (fd < 0) return dorv::os_error(errno).context("opening /dev/null");
        fds.theirs[i] = fds.keep(fd);
        break;
      }
      case ChildIo::pipe: {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return dorv::os_error(errno).context("making a pipe");
        // A pipe is read from p[0] and written to p[1], so the child gets the reading end for
        // standard input and the writing end for the other two.
        fds.theirs[i] = fds.keep(i == 0 ? p[0] : p[1]);
        fds.ours[i] = i == 0 ? p[1] : p[0];
        break;
      }
      case ChildIo::file: {
        if (i == 0) return dorv::Error("standard input cannot be a file the child writes");
        const auto& path = i == 1 ? o.out_file : o.err_file;
        const int mode = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (o.append_files ? O_APPEND : O_TRUNC);
        // Opened in the parent, so a relative path is resolved against this process's folder, not
        // options.cwd.
        int fd = ::open(path.c_str(), mode, 0600);
        if (fd < 0) return dorv::os_error(errno).context("opening " + path.string());
        fds.theirs[i] = fds.keep(fd);
        break;
      }
      case ChildIo::as_stdout:
        if (i != 2) return dorv::Error("only standard error can follow standard output");
        // Standard output was handled in the previous round, so its descriptor is known. It is
        // shared without keep(), which would close it twice.
        fds.theirs[2] = fds.theirs[1] >= 0 ? fds.theirs[1] : STDOUT_FILENO;
        break;
    }
  }
  return {};
}

// The pointers lead into items, which must outlive the result and stay unchanged. The closing null
// is the end mark that exec expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& a : items) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// The child side after fork: only calls that are safe in a copy of a process with threads.
[[noreturn]] void exec_child(const SpawnOptions& o, const ChildFds& fds, char* const* argv, char* const* envp,
                             int report_fd) {
  // Linux ties this to the thread that forked: the signal also comes when that thread ends, even
  // if the process goes on.
  if (o.end_with_parent) ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (o.new_session)
    ::setsid();
  else if (o.new_process_group)
    ::setpgid(0, 0);
  if (o.default_signals) {
    // Ignored signals and the signal mask survive exec, so both are reset. Dispositions go first,
    // so that unblocking cannot run one of the parent's handlers here. Calls for signals that
    // cannot be changed just fail.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  for (int i = 0; i < 3; ++i) {
    if (fds.theirs[i] < 0) continue;
    // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
    // cleared by hand; a real dup2 copy starts without it.
    if (fds.theirs[i] == i)
      ::fcntl(i, F_SETFD, 0);
    else
      ::dup2(fds.theirs[i], i);
  }
  if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  ::execvpe(argv[0], argv, envp);
  // exec returns only on failure, so its errno goes to the parent through the report pipe.
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

dorv::Result<Child> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) return start_error(argv, EINVAL);
  ChildFds fds;
  if (auto opened = open_fds(options, fds); !opened.ok()) {
    // No Child owns these pipe ends yet, so they are closed by hand.
    for (int fd : fds.ours)
      if (fd >= 0) ::close(fd);
    return std::move(opened).error().context("starting " + argv[0]);
  }
  // Writable copies back the pointers given to exec. They are built before the fork because
  // allocating in the child could hang on a lock held by another thread.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_env(options);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  // From here child owns the pipe ends, so every later error return closes them through its
  // destructor.
  Child child;
  child.in_ = fds.ours[0];
  child.out_ = fds.ours[1];
  child.err_ = fds.ours[2];
  child.group_ = options.new_process_group;
  child.outlive_ = options.outlive_owner;

  if (!options.end_with_parent) {
    // posix_spawn starts the child without copying this process (it can be large): what fork
    // below does for the one setting it cannot make.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    if (options.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 means a new group numbered like the child's pid, which is what signal() relies on
      // when it sends to -pid_.
      posix_spawnattr_setpgroup(&attr, 0);
    }
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    sigset_t none, all;
    if (options.default_signals) {
      sigemptyset(&none);
      sigfillset(&all);
      posix_spawnattr_setsigmask(&attr, &none);
      posix_spawnattr_setsigdefault(&attr, &all);
      flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&attr, flags);
    for (int i = 0; i < 3; ++i)
      if (fds.theirs[i] >= 0) posix_spawn_file_actions_adddup2(&actions, fds.theirs[i], i);
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
    pid_t pid = -1;
    // Returns the error number itself instead of setting errno. The program is searched for in
    // this process's PATH, not one set through options.env.
    const int rc = ::posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return start_error(argv, rc);
    child.pid_ = pid;
    return child;
  }

  // A pipe that the exec closes: a start failure comes back as the errno the child wrote.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return start_error(argv, errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return start_error(argv, e);
  }
  if (pid == 0) {
    ::close(report[0]);
    exec_child(options, fds, c_args.data(), c_env.data(), report[1]);
  }
  ::close(report[1]);
  child.pid_ = pid;
  int child_errno = 0;
  ssize_t n;
  // This process's write end had to be closed first, or the read would never end. A successful
  // exec closes the child's copy and gives 0 bytes; a full int means the start failed.
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // Reaps the failed child, so no zombie stays and the destructor has nothing to kill.
    child.wait();
    return start_error(argv, child_errno);
  }
  return child;
}

// The assignment calls end() on this new object first, so the members' starting values must mean
// no child and no open descriptors.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

Child& Child::operator=(Child&& other) noexcept {
  // Without this check, end() would kill the very child being kept.
  if (this == &other) return *this;
  end();
  pid_ = std::exchange(other.pid_, -1);
  in_ = std::exchange(other.in_, -1);
  out_ = std::exchange(other.out_, -1);
  err_ = std::exchange(other.err_, -1);
  reaped_ = std::exchange(other.reaped_, false);
  signaled_ = std::exchange(other.signaled_, false);
  group_ = std::exchange(other.group_, false);
  outlive_ = std::exchange(other.outlive_, false);
  status_ = std::exchange(other.status_, -1);
  return *this;
}

Child::~Child() { end(); }

// Blocks until a killed child is reaped. A child marked outlive_ is neither signalled nor waited
// for, but its pipe ends are still closed.
void Child::end() {
  if (pid_ > 0 && !reaped_ && !outlive_) {
    signal(SIGKILL);
    wait();
  }
  close_fds();
  pid_ = -1;
}

void Child::close_fds() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Closing this end lets a child that reads to the end of its input finish.
void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// The caller takes over the descriptor and must close it.
int Child::release_stdout() { return std::exchange(out_, -1); }

// The caller takes over the pid and its reaping, for instance with wait_process; pipe ends not
// released before are closed.
pid_t Child::release() {
  close_fds();
  reaped_ = false;
  return std::exchange(pid_, -1);
}

// The descriptor becomes readable when the process exits, so it can join a poll set; the caller
// closes it. -1 means none could be had.
int process_exit_descriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // opened close-on-exec
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

void signal_process(pid_t pid, int sig) {
  // kill() takes 0 and negative numbers as groups of processes, so they are kept out.
  if (pid > 0) ::kill(pid, sig);
}

dorv::Result<int> wait_process(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return dorv::os_error(errno);
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 137.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return 1;
}

void Child::signal(int sig) {
  if (pid_ <= 0 || reaped_) return;
  if (group_)
    ::kill(-pid_, sig);
  else
    ::kill(pid_, sig);
}

void Child::reap(int raw_status) {
  reaped_ = true;
  // Set before status_, whose choice of value reads it.
  signaled_ = WIFSIGNALED(raw_status);
  status_ = WIFEXITED(raw_status) ? WEXITSTATUS(raw_status) : signaled_ ? 128 + WTERMSIG(raw_status) : -1;
}

int Child::wait() {
  if (reaped_ || pid_ <= 0) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      // Waiting can no longer succeed, for instance because the child was reaped elsewhere, so
      // status_ keeps its earlier value.
      reaped_ = true;
      return status_;
    }
  }
  reap(st);
  return status_;
}

// An empty result means only that time ran out. waitpid has no time limit, so it is asked every 2
// ms; a limit of 0 still asks once.
std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  if (reaped_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reap(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) {
      reaped_ = true;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::kill() { signal(SIGKILL); }

// Does not block. Empty means still running or no status to be had, so an ended child with a
// negative status also gives empty, unlike in wait_for.
std::optional<int> Child::try_wait() {
  if (reaped_) return status_ >= 0 ? std::optional<int>(status_) : std::nullopt;
  if (pid_ <= 0) return std::nullopt;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
  reap(st);
  return status_;
}

// Asks with SIGTERM and kills only after grace has passed: a child that dies from the first gives
// 143, from the second 137. One that handles SIGTERM and exits gives its own exit code.
int Child::stop(std::chrono::milliseconds grace) {
  if (reaped_ || pid_ <= 0) return status_;
  signal(SIGTERM);
  if (auto st = wait_for(grace)) return *st;
  signal(SIGKILL);
  return wait();
}

}  // namespace dorv::platform
