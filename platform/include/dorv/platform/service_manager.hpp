// Keeping one program running as a machine service. Where systemd runs, a unit file driven through
// `systemctl`; elsewhere a supervisor of our own: a detached process, recorded in a pid file, that
// starts the program, starts it again after a failure, and stops it on SIGTERM.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

struct ServiceSpec {
  std::string name;         // "dorv-net-helper"; the unit is "<name>.service"
  std::string description;  // one line
  std::filesystem::path program;
  std::vector<std::string> args;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::string kind() const = 0;  // "systemd" or "supervisor"
  // Stops the service when it runs; waits up to about 5 s for it to end. Never fails when nothing
  // is installed.
  virtual dorv::Result<void> stop(const ServiceSpec& svc) = 0;
  // Records the service (a unit file, or nothing for the supervisor) so that it starts at boot
  // where the manager can, and starts it.
  virtual dorv::Result<void> install_and_start(const ServiceSpec& svc) = 0;
  // Removes what install_and_start recorded; absent is fine.
  virtual dorv::Result<void> remove(const ServiceSpec& svc) = 0;
};

// systemd where it is the running manager (/run/systemd/system exists), else the supervisor. Test
// builds choose with DORV_SERVICE_MANAGER ("systemd" or "supervisor").
std::unique_ptr<ServiceManager> service_manager();
std::unique_ptr<ServiceManager> systemd_service_manager();
std::unique_ptr<ServiceManager> supervisor_service_manager();

// The unit file text for `svc`: restarted on failure (2 s apart, at most 5 starts a minute),
// started at boot, and announcing readiness through NOTIFY_SOCKET.
dorv::Result<std::string> systemd_unit_text(const ServiceSpec& svc);
// /etc/systemd/system; test builds read DORV_SYSTEMD_UNIT_DIR.
std::filesystem::path systemd_unit_dir();
// The supervisor's pid file: "<name>.pid" in the helper's socket folder.
std::filesystem::path supervisor_pid_file(const ServiceSpec& svc);
// The supervisor's process when the pid file names one that still runs (its start time must match
// the one recorded, so a reused pid is not taken for it).
std::optional<pid_t> supervisor_running(const ServiceSpec& svc);

// Tells the service manager that started this process "READY=1" or "STOPPING=1" when it asked for
// such messages (NOTIFY_SOCKET is set); nothing otherwise. Failures are ignored.
void notify_service_manager(const char* state);

}  // namespace dorv::platform
