/*
 * Installs, starts, stops and removes a service, either as a systemd unit driven by systemctl or
 * under a supervisor process that restarts the program after failures. service_manager chooses
 * between the two. The supervisor is tracked by a pid file with its pid and kernel start time,
 * which together identify it even after the pid has been reused. In the other direction,
 * notify_service_manager lets a running program send its state to the manager that started it.
 */
#include "dorv/platform/service_manager.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "dorv/platform/helper_paths.hpp"
#include "dorv/platform/test_seams.hpp"
#include "dorv/platform/spawn.hpp"

extern char** environ;

namespace dorv::platform {

namespace fs = std::filesystem;

namespace {

// With kPollStep this gives a supervisor 50 * 100 ms = 5 s to end after SIGTERM.
constexpr int kStopPolls = 50;
constexpr auto kPollStep = std::chrono::milliseconds(100);

bool has_control_chars(std::string_view s) {
  // As unsigned char, the bytes of UTF-8 text are 0x80 and above and pass; as signed char they
  // would be negative and count as control characters.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Writes `text` beside `path` and renames it into place, so a reader never sees half a file.
dorv::Result<void> write_replacing(const fs::path& path, const std::string& text, mode_t mode) {
  // The temporary file is in the target's own directory because rename is atomic only within one
  // filesystem.
  const std::string tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  // O_EXCL makes sure the file is new, so a leftover or a link put there since the unlink is not
  // written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return dorv::os_error(errno).context("writing " + path.string());
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return dorv::os_error(e).context("writing " + path.string());
    }
    done += static_cast<size_t>(n);
  }
  // The umask may have narrowed the mode given to open, so it is set again. The data is synced
  // before the rename, or a crash could leave the final name on an incomplete file.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return dorv::os_error(e).context("writing " + path.string());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return dorv::os_error(e).context("writing " + path.string());
  }
  return dorv::Ok{};
}

// ---- systemd -------------------------------------------------------------------------------

std::string systemctl_program() { return test_seam("DORV_SYSTEMCTL").value_or("systemctl"); }

std::string unit_name(const ServiceSpec& svc) { return svc.name + ".service"; }

dorv::Result<void> systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{systemctl_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  // The messages say "systemctl" even when another program stands in for it.
  std::string shown = "systemctl";
  for (const auto& a : args) shown += " " + a;
  DORV_TRY_AS(CapturedRun run, run_captured(argv, 4096).context("running " + shown));
  if (run.status != 0) {
    std::string why = run.err;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    std::string text = shown + " failed (exit " + std::to_string(run.status) + ")";
    // Error text with control characters, such as several lines, is left out so that the message
    // stays on one line.
    if (!why.empty() && !has_control_chars(why)) text += ": " + why;
    return dorv::Error(text);
  }
  return dorv::Ok{};
}

// One word of ExecStart in double quotes. systemd expands "%" everywhere and "$" in the arguments
// only (the program's path is taken as it stands).
std::string unit_word(std::string_view w, bool argument) {
  // For example, the argument a"b%c$d becomes "a\"b%%c$$d"; in the program's path the $ would stay
  // single.
  std::string out = "\"";
  for (char c : w) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && argument) out += '$';
    out += c;
  }
  return out + "\"";
}

// The unit file marks a service as installed: when it is missing, stop and remove succeed without
// calling systemctl.
class Systemd final : public ServiceManager {
 public:
  std::string kind() const override { return "systemd"; }

  dorv::Result<void> stop(const ServiceSpec& svc) override {
    if (!fs::exists(systemd_unit_dir() / unit_name(svc))) return dorv::Ok{};
    // `systemctl stop` waits for the unit to end; an error here (not loaded) means nothing runs.
    (void)systemctl({"stop", unit_name(svc)});
    return dorv::Ok{};
  }

  dorv::Result<void> install_and_start(const ServiceSpec& svc) override {
    // The text is built first, so a spec that is refused changes nothing on disk.
    DORV_TRY_AS(std::string text, systemd_unit_text(svc));
    const fs::path unit = systemd_unit_dir() / unit_name(svc);
    DORV_TRY(write_replacing(unit, text, 0644).context("registering the service"));
    // systemd works from its loaded copy of the units, so it must reread them before the next two
    // commands.
    DORV_TRY(systemctl({"daemon-reload"}).context("registering the service"));
    DORV_TRY(systemctl({"enable", unit_name(svc)}).context("registering the service"));
    // Unlike start, restart also makes an already running service take up the new unit, and it
    // starts a stopped one.
    DORV_TRY(systemctl({"restart", unit_name(svc)}).context("starting the service"));
    return dorv::Ok{};
  }

  dorv::Result<void> remove(const ServiceSpec& svc) override {
    const fs::path unit = systemd_unit_dir() / unit_name(svc);
    if (!fs::exists(unit)) return dorv::Ok{};
    DORV_TRY(stop(svc));
    // Disabling comes before the unlink because systemctl reads the unit's [Install] section to
    // find the links to remove.
    DORV_TRY(systemctl({"disable", unit_name(svc)}).context("deleting the service"));
    if (::unlink(unit.c_str()) != 0 && errno != ENOENT)
      return dorv::os_error(errno).context("removing " + unit.string()).context("deleting the service");
    (void)systemctl({"daemon-reload"});
    return dorv::Ok{};
  }
};

// ---- the supervisor ------------------------------------------------------------------------

// The kernel's start time of `pid` (clock ticks since boot) and whether it is a zombie.
struct ProcState {
  unsigned long long start = 0;
  bool zombie = false;
};
std::optional<ProcState> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  // The command name stands in parentheses and may itself hold spaces or ")", so fields are
  // counted from the last ")".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  ProcState st;
  // The state is the 3rd field of the line and has index 0 here; the start time is the 22nd and so
  // has index 19.
  for (int i = 0; i < 20 && rest >> field; ++i) {
    if (i == 0) st.zombie = field == "Z" || field == "X";
    if (i == 19) {
      try {
        st.start = std::stoull(field);
      } catch (...) {
        return std::nullopt;
      }
      return st;
    }
  }
  return std::nullopt;
}

// A zombie has already ended and just waits to be collected by its parent, so it counts as gone.
bool gone(pid_t pid) {
  auto st = proc_state(pid);
  return !st || st->zombie;
}

// Shared between the signal handler and the supervising loop; g_child is 0 while there is no child
// to signal.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_child = 0;

// Passes the stop on to the program, so that the loop's waitpid can return once it ends.
void on_term(int) {
  g_stop = 1;
  const pid_t c = g_child;
  if (c > 0) ::kill(c, SIGTERM);
}

long long monotonic_secs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// The supervising process. Runs after fork() in a process that had threads, so it makes only
// async-signal-safe calls, on memory prepared before the fork.
[[noreturn]] void supervise(const char* program, char* const* argv, char* const* envp, const char* pid_file,
                            int report_fd, int max_fd) {
  // The starting process reads this pid from the pipe and writes the pid file with it.
  const pid_t self = ::getpid();
  (void)!::write(report_fd, &self, sizeof self);
  ::close(report_fd);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Descriptors inherited from the starting process would otherwise stay open for as long as the
  // supervisor runs.
  for (int fd = 3; fd < max_fd; ++fd) ::close(fd);
  (void)!::chdir("/");
  ::umask(022);
  // SA_RESTART is not set, so a signal interrupts waitpid and nanosleep.
  struct sigaction sa{};
  sa.sa_handler = on_term;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  // The signal mask is inherited from the forking thread and could be blocking SIGTERM.
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Restarts after a failure: 2 s, 5 s, then 10 s apart; a run of 60 s or more resets the count.
  static const int delays[] = {2, 5, 10};
  int failures = 0;
  while (!g_stop) {
    const long long started = monotonic_secs();
    const pid_t c = ::fork();
    if (c == 0) {
      // Until exec, a SIGTERM would run on_term in the child, which would set the child's own copy
      // of g_stop and go on to start the program.
      struct sigaction dfl{};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(SIGTERM, &dfl, nullptr);
      ::sigaction(SIGINT, &dfl, nullptr);
      ::execve(program, argv, envp);
      ::_exit(127);
    }
    int status = 0;
    if (c > 0) {
      g_child = c;
      // A stop that arrived after the fork but before g_child was set found no child to signal, so
      // it is passed on here.
      if (g_stop) ::kill(c, SIGTERM);
      while (::waitpid(c, &status, 0) < 0 && errno == EINTR) {
      }
      // A collected pid can be reused, and the handler must not signal a stranger.
      g_child = 0;
    }
    if (g_stop) break;
    // A failed fork also leaves status at 0; testing c keeps that from passing as a clean end, and
    // it is retried after the delay.
    if (c > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) break;  // ended cleanly: not a failure
    if (monotonic_secs() - started >= 60) failures = 0;
    // After three quick failures the next wait is 10 s; if the program then runs for 70 s and
    // fails, failures is back at 0 and the wait is 2 s.
    timespec wait{delays[failures < 2 ? failures : 2], 0};
    ++failures;
    // nanosleep stores the time left in wait, so an interrupted sleep continues instead of
    // starting over.
    while (!g_stop && ::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  ::unlink(pid_file);
  ::_exit(0);
}

class Supervisor final : public ServiceManager {
 public:
  std::string kind() const override { return "supervisor"; }

  dorv::Result<void> stop(const ServiceSpec& svc) override {
    const auto pid = supervisor_running(svc);
    if (pid) {
      ::kill(*pid, SIGTERM);
      for (int i = 0; i < kStopPolls && !gone(*pid); ++i) std::this_thread::sleep_for(kPollStep);
    }
    // A supervisor still alive after the wait keeps its pid file, so a later call can find it
    // again. A stale file is removed.
    if (!pid || gone(*pid)) ::unlink(supervisor_pid_file(svc).c_str());
    return dorv::Ok{};
  }

  dorv::Result<void> install_and_start(const ServiceSpec& svc) override {
    // The new pid file replaces the old one, so an earlier supervisor has to be stopped while it
    // can still be found.
    DORV_TRY(stop(svc));
    const fs::path pid_file = supervisor_pid_file(svc);
    const std::string starting = "starting the service";
    // Just the last directory is created; its parent must exist.
    if (::mkdir(pid_file.parent_path().c_str(), 0755) != 0 && errno != EEXIST)
      return dorv::os_error(errno).context("creating " + pid_file.parent_path().string()).context(starting);

    // Everything the supervisor needs, built before the fork.
    const std::string program = svc.program.string();
    std::vector<std::string> words{program};
    words.insert(words.end(), svc.args.begin(), svc.args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in words, which must not change or go away before the
    // fork.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // NOTIFY_SOCKET belongs to whatever manages the calling process, and the supervised program
    // must not report there.
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) envp.push_back(*e);
    envp.push_back(nullptr);
    const std::string pid_path = pid_file.string();
    long open_max = ::sysconf(_SC_OPEN_MAX);
    // Bounds the supervisor's closing loop: a limit of 1024 closes 3 to 1023, while an unknown or
    // larger limit stops at 65535.
    const int max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return dorv::os_error(errno).context(starting);
    // The first child starts a new session and exits at once, so the supervisor is not this
    // process's child and, not leading the session, cannot acquire a controlling terminal by
    // opening one.
    const pid_t first = ::fork();
    if (first < 0) {
      const int e = errno;
      ::close(report[0]);
      ::close(report[1]);
      return dorv::os_error(e).context(starting);
    }
    if (first == 0) {
      ::close(report[0]);
      ::setsid();
      const pid_t second = ::fork();
      if (second == 0) supervise(program.c_str(), argv.data(), envp.data(), pid_path.c_str(), report[1], max_fd);
      ::_exit(second < 0 ? 1 : 0);
    }
    ::close(report[1]);
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t pid = 0;
    ssize_t n;
    while ((n = ::read(report[0], &pid, sizeof pid)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    // End of file without a pid means that the second fork failed or the supervisor ended before
    // reporting.
    if (n != static_cast<ssize_t>(sizeof pid) || pid <= 0)
      return dorv::Error("the supervisor process could not be started").context(starting);
    const auto st = proc_state(pid);
    if (!st) return dorv::Error("the supervisor process ended at once").context(starting);
    // The file holds one line such as "4242 987654": the pid, then its start time in clock ticks.
    DORV_TRY(write_replacing(pid_file, std::to_string(pid) + " " + std::to_string(st->start) + "\n", 0644)
                 .context(starting));
    return dorv::Ok{};
  }

  // A supervised service has no other registration, so stopping it is all there is to remove.
  dorv::Result<void> remove(const ServiceSpec& svc) override { return stop(svc); }
};

}  // namespace

fs::path systemd_unit_dir() { return test_seam("DORV_SYSTEMD_UNIT_DIR").value_or("/etc/systemd/system"); }

fs::path supervisor_pid_file(const ServiceSpec& svc) { return helper_socket_dir() / (svc.name + ".pid"); }

std::optional<pid_t> supervisor_running(const ServiceSpec& svc) {
  std::ifstream in(supervisor_pid_file(svc));
  long long pid = 0;
  unsigned long long start = 0;
  // Pid 1 is init, and 0 or negative values would address process groups in kill; the upper bound
  // keeps the cast within pid_t.
  if (!(in >> pid >> start) || pid <= 1 || pid > 0x3fffffff) return std::nullopt;
  const auto st = proc_state(static_cast<pid_t>(pid));
  // A different start time means that the pid now belongs to another process.
  if (!st || st->zombie || st->start != start) return std::nullopt;
  return static_cast<pid_t>(pid);
}

dorv::Result<std::string> systemd_unit_text(const ServiceSpec& svc) {
  if (!svc.program.is_absolute()) return dorv::Error("the service program must be an absolute path");
  std::string exec = unit_word(svc.program.string(), false);
  for (const auto& a : svc.args) exec += " " + unit_word(a, true);
  // A line break in a value would start a new directive in the unit file. Quoting adds no control
  // characters, so the finished text can be tested.
  if (has_control_chars(exec) || has_control_chars(svc.description))
    return dorv::Error("the service's program, arguments and description must be one line each");
  // With Type=notify, systemctl waits until the program reports that it is ready. A program that
  // fails at once uses its 5 starts in about 8 s at 2 s apart, and systemd then gives up.
  return "[Unit]\n"
         "Description=" + svc.description + "\n"
         "StartLimitIntervalSec=60\n"
         "StartLimitBurst=5\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=" + exec + "\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<ServiceManager> systemd_service_manager() { return std::make_unique<Systemd>(); }
std::unique_ptr<ServiceManager> supervisor_service_manager() { return std::make_unique<Supervisor>(); }

std::unique_ptr<ServiceManager> service_manager() {
  // Any other value falls through to the detection below.
  if (auto chosen = test_seam("DORV_SERVICE_MANAGER")) {
    if (*chosen == "systemd") return systemd_service_manager();
    if (*chosen == "supervisor") return supervisor_service_manager();
  }
  struct stat st{};
  // This directory exists when systemd is the running init system; having systemctl installed
  // would not prove that.
  if (::lstat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) return systemd_service_manager();
  return supervisor_service_manager();
}

// Sends one datagram and reports no failure, so the program runs the same with or without a
// manager listening.
void notify_service_manager(const char* state) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = std::strlen(where);
  // Leaves at least one zero byte after a path name.
  if (len >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, where, len);
  if (where[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The size covers just the bytes of the name, because in an abstract address trailing zeros
  // would count as part of it.
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  (void)::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), size);
  ::close(fd);
}

}  // namespace dorv::platform
