// What the tray needs of processes: children started for the user (no shell; output appended to a
// log file; through the one spawn layer), a liveness test for a process id, a lock file held for the life of the process, and the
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
#include "dorv/platform/spawn.hpp"

namespace dorv::platform {

struct SpawnSpec {
  std::vector<std::string> argv;          // argv[0] is looked up on the search path unless it has a "/"
  std::filesystem::path log_file;         // standard output and error appended here; empty or unusable: /dev/null
  std::optional<std::filesystem::path> cwd;
  bool new_session = false;               // detach from the tray's session and process group
  std::vector<std::string> unset_env;     // variables the child must not inherit
};

// Starts the program with standard input from /dev/null, every signal at its default. The Child
// it gives does not stop the program when dropped (a child that ends later is reaped by the next
// try_wait or left to the process exit). Fails with the system's error when the program cannot be
// started (also when it is not found).
dorv::Result<Child> spawn_child(const SpawnSpec& req);

// A process with this id exists (and is not a zombie of ours already reaped).
bool pid_alive(uint32_t pid);

// The path of the running executable, when the system can tell it.
std::optional<std::filesystem::path> current_exe();

// Names the calling thread (at most 15 bytes are kept).
void name_this_thread(const std::string& name);

}  // namespace dorv::platform
