/*
 * Finds this program's path, lists and kills processes, starts a program that outlives its
 * starter, and locks files. The detached start forks twice and learns through a close-on-exec pipe
 * whether exec worked. A FileLock owns its descriptor and closes it on release, on destruction and
 * before taking over another lock.
 */
#include "dorv/platform/program_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "dorv/platform/test_seams.hpp"

namespace dorv::platform {

namespace fs = std::filesystem;

dorv::Result<fs::path> own_program_path() {
  fs::path path;
  if (auto dir = test_seam("DORV_PROGRAM_DIR")) {
    path = fs::path(*dir) / "dorv";
  } else {
    std::error_code ec;
    path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return dorv::Error(ec.message());
  }
  std::error_code ec;
  // The weak form also accepts a path whose last parts do not exist; if it fails, the path is
  // returned unresolved.
  fs::path canonical = fs::weakly_canonical(path, ec);
  return ec ? path : canonical;
}

std::vector<ProcessInfo> processes_named(std::string_view name) {
  std::vector<ProcessInfo> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    // Entries such as "self" or "meminfo" are not processes: the whole name must be a positive
    // number.
    if (pid <= 0 || !end || *end) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string line;
    // The kernel keeps at most 15 bytes of a program's name here, so the name asked for must fit
    // in that.
    if (!comm || !std::getline(comm, line) || line != name) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(base + "/exe", ec);
    // Processes whose executable link cannot be read are left out, kernel threads among them.
    if (ec) continue;
    out.push_back(ProcessInfo{static_cast<pid_t>(pid), exe.string()});
  }
  ::closedir(proc);
  return out;
}

fs::path running_program_image() { return "/proc/self/exe"; }

pid_t own_process_id() { return ::getpid(); }

// Zero and negative ids would make kill signal whole groups of processes.
bool kill_process(pid_t pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

dorv::Result<void> spawn_detached(const fs::path& program, const fs::path& folder) {
  // Everything the children use is prepared before fork.
  const std::string prog = program.string();
  const std::string dir = folder.empty() ? std::string(".") : folder.string();
  int report[2];
  // A successful exec closes the write end by O_CLOEXEC, so the parent reads end of file; a
  // failure sends an errno first.
  if (::pipe2(report, O_CLOEXEC) != 0) return dorv::os_error(errno);
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return dorv::os_error(err);
  }
  if (middle == 0) {
    // The middle process starts a new session and leaves at once, so the program is nobody's
    // child here and never lingers as a zombie.
    ::close(report[0]);
    ::setsid();
    const pid_t child = ::fork();
    // Exit code 1 tells the parent that the second fork failed, which the pipe does not report.
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    int err = 0;
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0 || ::chdir(dir.c_str()) != 0) {
      err = errno;
    } else {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      char* const argv[] = {const_cast<char*>(prog.c_str()), nullptr};
      ::execv(prog.c_str(), argv);
      err = errno;
    }
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  // The parent's own write end is closed above, or this read would wait forever after a successful
  // exec.
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return dorv::os_error(err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return dorv::Error("could not start a detached process");
  return dorv::Ok{};
}

dorv::Result<FileLock> FileLock::acquire(const fs::path& path, bool& busy) {
  busy = false;
  // No O_TRUNC here: another process may hold the lock, and its text must survive this attempt.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return dorv::os_error(errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    // Lets the caller tell a lock held elsewhere from a real failure.
    busy = err == EWOULDBLOCK;
    return dorv::os_error(err);
  }
  return FileLock(fd);
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    // The source gives up the descriptor, or its destructor would close it and drop the lock.
    o.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

dorv::Result<void> FileLock::write(std::string_view text) {
  if (::ftruncate(fd_, 0) != 0) return dorv::os_error(errno);
  if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return dorv::os_error(errno);
  return dorv::Ok{};
}

void FileLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace dorv::platform
