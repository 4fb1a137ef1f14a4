// The parts of the tray's host that need no desktop: child processes with their output in
// tray.log, the control socket's "down", the helper probe, the executable's path and the clocks;
// and the log output that appends each event to tray.log.
#pragma once

#include <filesystem>
#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/tray/app.hpp"

namespace dorv_tray::app {

// How long the event loop waits for the control socket's answer to "down".
inline constexpr std::chrono::milliseconds kDownWait{3000};

class SystemHost : public Host {
 public:
  explicit SystemHost(std::filesystem::path log_file) : log_(std::move(log_file)) {}

  dorv::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                    const std::optional<std::filesystem::path>& cwd,
                                                    bool detached) override;
  void netctl_down(const std::filesystem::path& config_path) override;
  bool helper_pipe_exists() override;
  std::optional<std::filesystem::path> tray_exe() override;
  Clock::time_point now() override;
  int64_t now_millis() override;
  void sleep(std::chrono::milliseconds d) override;

 protected:
  const std::filesystem::path& log_file() const { return log_; }

 private:
  std::filesystem::path log_;
};

// Every log event as one line appended to tray.log: the file is opened and closed per event, so
// it may be moved or removed while the tray runs.
class TrayLogOutput : public dorv::log::Output {
 public:
  explicit TrayLogOutput(std::filesystem::path path) : path_(std::move(path)) {}
  void write(dorv::log::Level level, std::string_view target, std::string_view message,
             const std::vector<dorv::log::Field>& fields) override;

 private:
  std::filesystem::path path_;
  std::mutex mu_;
};

}  // namespace dorv_tray::app
