// Starting other programs without a shell: every argument reaches the child as one argv element,
// exactly as given, so no character of it can change what runs. The one way this system starts a
// process (its tests too).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// Runs `argv[0]` (looked up on the search path) with the console's standard handles and waits for
// it. Returns its exit code; a child ended by a signal gives 128 + the signal number. Fails when
// the program cannot be started.
dorv::Result<int> run_inherited(const std::vector<std::string>& argv);

struct CapturedRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs `argv[0]` with standard input from /dev/null and collects its standard output and error,
// each cut at `max_bytes` (the rest is read and dropped). Fails when it cannot be started.
dorv::Result<CapturedRun> run_captured(const std::vector<std::string>& argv, std::size_t max_bytes = 64 * 1024);

// Where one of a child's standard handles goes.
enum class ChildIo {
  inherit,    // this process's own handle
  null,       // /dev/null
  pipe,       // a pipe this process holds the other end of
  file,       // `SpawnOptions::out_file` / `err_file` (not a symbolic link), created 0600
  as_stdout,  // standard error only: wherever standard output goes
};

struct SpawnOptions {
  // Set, or with nullopt removed, on top of this process's environment (or of an empty one when
  // `clear_env` is set).
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;
  ChildIo in = ChildIo::inherit;
  ChildIo out = ChildIo::inherit;
  ChildIo err = ChildIo::inherit;
  std::filesystem::path out_file, err_file;
  bool append_files = false;
  std::filesystem::path cwd;        // empty: this process's
  bool new_process_group = false;   // the child leads a process group of its own
  bool new_session = false;         // the child leads a session of its own (detached from ours)
  bool end_with_parent = false;     // the child gets SIGTERM when the thread that started it ends
  bool default_signals = false;     // every signal at its default and none blocked in the child
  // Dropping the Child then neither stops nor waits for it (a program started for the user).
  bool outlive_owner = false;
};

// A started child process. Going away, it kills (SIGKILL) and reaps a child that still runs and
// closes the pipes it holds, so no child outlives its owner unnoticed (unless it was started to
// outlive its owner).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // This process's ends of the pipes asked for; -1 where none was.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  // Takes this process's end of the standard output pipe; the caller closes it.
  int release_stdout();
  // Hands the child over to the caller, who then waits for it with wait_process; this object
  // forgets it (and closes the pipes it holds).
  pid_t release();

  // Sends `sig` to the child (to its process group when it leads one). No effect once reaped.
  void signal(int sig);
  // Waits for the end. The exit code, or 128 + the signal number of a child a signal ended.
  int wait();
  // Waits at most `limit`; nullopt when the child still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  // The exit status once the child has ended, without waiting; none while it runs or when that
  // cannot be told.
  std::optional<int> try_wait();
  // SIGKILL; a child that has already ended is not an error.
  void kill();
  // SIGTERM, up to `grace` for the child to end, then SIGKILL; the exit status as wait gives it.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(2));
  bool reaped() const { return reaped_; }
  // After the end: whether a signal ended the child.
  bool signaled() const { return signaled_; }

 private:
  friend dorv::Result<Child> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options);
  void reap(int raw_status);
  void end();
  void close_fds();

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool reaped_ = false;
  bool signaled_ = false;
  bool group_ = false;
  bool outlive_ = false;
  int status_ = -1;
};

// A released child: `signal_process` sends it a signal, `wait_process` waits for its end and gives
// what Child::wait gives.
void signal_process(pid_t pid, int sig);
dorv::Result<int> wait_process(pid_t pid);
// A close-on-exec descriptor that becomes readable when the released child `pid` ends, so its end
// can be awaited on an event loop; -1 where the system has none (then use wait_process).
int process_exit_descriptor(pid_t pid);

// Starts `argv[0]` (looked up on the search path when it has no "/") without a shell. Fails when
// it cannot be started.
dorv::Result<Child> spawn_child(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace dorv::platform
