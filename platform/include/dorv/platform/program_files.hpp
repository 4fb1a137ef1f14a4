// The installed program's own files and processes: where the running program lives, the tray
// processes started from a folder, starting a program detached, and an exclusive lock file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// The path of this program's own file: the running executable, made canonical. In test builds
// DORV_PROGRAM_DIR names a folder of the test's own; the program's file is then `dorv` in that folder, so
// a test never replaces the real program.
dorv::Result<std::filesystem::path> own_program_path();

// A path that opens the running program's own file, even after that file was replaced or removed.
std::filesystem::path running_program_image();

// This process's id.
pid_t own_process_id();

struct ProcessInfo {
  pid_t pid = 0;
  std::string exe;  // the executable's path as the kernel shows it (" (deleted)" once replaced)
};
// Running processes whose name (the kernel's short command name) is `name`; processes whose
// executable cannot be read (other users') are left out.
std::vector<ProcessInfo> processes_named(std::string_view name);
// Ends the process at once (SIGKILL). False when it could not be signalled.
bool kill_process(pid_t pid);

// Starts `program` without arguments in `folder`, in a session of its own, with standard input,
// output and error on /dev/null, and does not wait for it (it is not this process's child).
dorv::Result<void> spawn_detached(const std::filesystem::path& program, const std::filesystem::path& folder);

// An exclusive lock on a file that is created when missing. `busy` is set (and an error returned)
// when another process holds it. The lock lasts until the object goes away.
class FileLock {
 public:
  static dorv::Result<FileLock> acquire(const std::filesystem::path& path, bool& busy);
  FileLock(FileLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  void release();
  // Replaces the locked file's content with `text`.
  dorv::Result<void> write(std::string_view text);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace dorv::platform
