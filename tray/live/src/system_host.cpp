/*
 * Carries out the tray's requests on the real system: starting processes, taking the network down
 * over its control pipe, reading clocks, sleeping and writing log lines. A started process comes
 * back as an owned handle that forwards to the platform child, so callers see only the
 * ChildProcess interface. Spawned children and TrayLogOutput each work from a log path they are
 * given.
 */
#include "dorv/tray/system_host.hpp"

#include <cstdio>
#include <ctime>
#include <thread>

#include "dorv/nethelper/client.hpp"
#include "dorv/platform/child.hpp"
#include "netctl/client.hpp"
#include "netctl/pipe_name.hpp"

namespace dorv_tray::app {

namespace plat = dorv::platform;

namespace {

class Child : public ChildProcess {
 public:
  explicit Child(plat::Child c) : c_(std::move(c)) {}
  uint32_t pid() const override { return static_cast<uint32_t>(c_.pid()); }
  std::optional<int> try_wait() override { return c_.try_wait(); }
  void kill() override { c_.kill(); }
  int wait() override { return c_.wait(); }

 private:
  plat::Child c_;
};

}  // namespace

dorv::Result<std::unique_ptr<ChildProcess>> SystemHost::spawn(const std::vector<std::string>& argv,
                                                              const std::optional<std::filesystem::path>& cwd,
                                                              bool detached) {
  plat::SpawnSpec s;
  s.argv = argv;
  s.log_file = log_;
  s.cwd = cwd;
  s.new_session = detached;
  auto c = plat::spawn_child(s);
  if (!c.ok()) return std::move(c).error();
  return std::unique_ptr<ChildProcess>(std::make_unique<Child>(std::move(c).value()));
}

void SystemHost::netctl_down(const std::filesystem::path& config_path) {
  namespace netctl = dorv_cli::netctl;
  netctl::ClientOptions o;
  // The request's result is dropped, so a refused or timed-out call looks like a successful one to
  // the caller.
  o.reply_wait = kDownWait;
  (void)netctl::request(netctl::pipe_name(config_path.string()), netctl::Request{netctl::Request::Down{}}, o);
}

bool SystemHost::helper_pipe_exists() { return dorv_cli::nethelper::pipe_exists(); }

std::optional<std::filesystem::path> SystemHost::tray_exe() { return plat::current_exe(); }

Clock::time_point SystemHost::now() { return Clock::now(); }

int64_t SystemHost::now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 counts negative and is reported as 0.
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

void SystemHost::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

void TrayLogOutput::write(dorv::log::Level level, std::string_view target, std::string_view message,
                          const std::vector<dorv::log::Field>& fields) {
  char stamp[32];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line = std::string(stamp) + " " + std::string(dorv::log::level_name(level)) + " " +
                     std::string(target) + ": " + std::string(message);
  for (const auto& f : fields) line += " " + std::string(f.name) + "=" + f.value;
  line += "\n";
  // The line is complete before the lock is taken, so threads sharing this object wait only for
  // the file write and can't mix their lines.
  std::lock_guard lock(mu_);
  // Opening per line lets a moved log be created again; "e" keeps the descriptor out of spawned
  // programs. If opening fails, the line is dropped.
  if (FILE* f = std::fopen(path_.c_str(), "ae")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace dorv_tray::app
