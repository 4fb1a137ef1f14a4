// What the tray needs of processes: started children it owns (no shell; output appended to a log
// file), a liveness test for a process id, a lock file held for the life of the process, and the
// name of the calling thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// A started child process, owned: dropping it neither waits for nor stops the process (a child
// that ends later is reaped by the next try_wait or left to the process exit).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() = default;

  pid_t pid() const { return pid_; }
  // The exit code once the process has ended (128 + signal for a signal); none while it runs or
  // when that cannot be told.
  std::optional<int> try_wait();
  // Blocks until it has ended.
  int wait();
  // SIGKILL; a process that has already ended is not an error.
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct SpawnSpec {
  std::vector<std::string> argv;          // argv[0] is looked up on the search path unless it has a "/"
  std::filesystem::path log_file;         // standard output and error appended here; empty or unusable: /dev/null
  std::optional<std::filesystem::path> cwd;
  bool new_session = false;               // detach from the tray's session and process group
  std::vector<std::string> unset_env;     // variables the child must not inherit
};

// Starts the program with standard input from /dev/null. Fails with the system's error when the
// program cannot be started (also when it is not found).
dorv::Result<Child> spawn_child(const SpawnSpec& spec);

// A process with this id exists (and is not a zombie of ours already reaped).
bool pid_alive(uint32_t pid);

// The path of the running executable, when the system can tell it.
std::optional<std::filesystem::path> current_exe();

// Names the calling thread (at most 15 bytes are kept).
void name_this_thread(const std::string& name);

}  // namespace dorv::platform
