// The tray's decisions: the state the event loop owns, the events it reacts to and the actions of
// the menu. Every call that leaves the process (the indicator, notifications, URLs, the clipboard,
// child processes, the control socket) goes through `Host`, so all of this runs without a display.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/tray/menu.hpp"
#include "dorv/tray/poller.hpp"
#include "dorv/tray/settings.hpp"
#include "dorv/tray/snapshot.hpp"

namespace dorv_tray::app {

struct AppState;

// A started child process that the tray owns.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual uint32_t pid() const = 0;
  // The exit code once it has ended; none while it runs or when that cannot be told.
  virtual std::optional<int> try_wait() = 0;
  virtual void kill() = 0;  // an ended process is not an error
  virtual int wait() = 0;
};

// The command that follows a self-update run: a program and its arguments, never a shell line.
struct UpdateCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const UpdateCommand&) const = default;
};

// Everything outside the tray's memory that the event handling touches.
class Host {
 public:
  virtual ~Host() = default;
  // The notification-area icon, its tooltip and its menu.
  virtual void set_icon(bool up, bool problems) = 0;
  virtual void set_tooltip(const std::string& text) = 0;
  virtual void set_menu(const Menu& menu) = 0;
  // A desktop notification titled "dorv" with `message` as its body (plain text: the host
  // escapes it for whatever markup the notification server reads).
  virtual void notify(const std::string& message) = 0;
  virtual void open_url(const std::string& url) = 0;
  virtual void copy_to_clipboard(const std::string& text) = 0;
  // Starts `argv` (no shell) with standard input from /dev/null and standard output and error
  // appended to `tray.log`; `detached` puts it in a session of its own.
  virtual dorv::Result<std::unique_ptr<ChildProcess>> spawn(const std::vector<std::string>& argv,
                                                            const std::optional<std::filesystem::path>& cwd,
                                                            bool detached) = 0;
  // Sends "down" on the control socket of `config_path`; bounded in time, result ignored.
  virtual void netctl_down(const std::filesystem::path& config_path) = 0;
  virtual bool helper_pipe_exists() = 0;
  // Runs the self-update on its own thread, which posts `UpdateFinished` when done.
  virtual dorv::Result<void> start_update_thread() = 0;
  // The running tray's executable, when the system can tell it.
  virtual std::optional<std::filesystem::path> tray_exe() = 0;
  virtual Clock::time_point now() = 0;
  virtual int64_t now_millis() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  // The Find device window: opened (created on first use) after an event that asked for it, and
  // refreshed once a round while it is visible. Hosts without the window ignore both.
  virtual void show_find_window(AppState& /*st*/) {}
  virtual void refresh_find_window(AppState& /*st*/) {}
};

struct SnapshotEvent {
  Snapshot snapshot;
};
struct MenuEvent {
  std::string id;
};
struct IconClick {};
struct UpdateFinished {
  std::variant<UpdateCommand, std::string> result;  // the command to start, or the error text
};
struct PageEvent {
  std::string text;
};
using TrayEvent = std::variant<SnapshotEvent, MenuEvent, IconClick, UpdateFinished, PageEvent>;

struct Pending {
  PendingAction action;
  std::unique_ptr<ChildProcess> child;
};

struct AppState {
  std::filesystem::path config_path;
  std::filesystem::path autostart_path;  // the XDG autostart entry that starts the tray at login
  Settings settings;
  std::shared_ptr<CommandQueue> poller_tx;
  std::unique_ptr<ChildProcess> net_job, update_job, signout_job;
  std::optional<Pending> pending;
  std::optional<Snapshot> menu_basis, snapshot;
  Clock::time_point last_active{};
  std::map<std::string, std::string> notified_problems;
  bool updating = false;
  bool restore_after_job = false;
  bool first_snapshot_seen = false;
  bool find_requested = false;
  bool icon_created = false;
};

// The files beside `config.json`.
std::filesystem::path tray_file(const std::filesystem::path& config_path, std::string_view name);
std::filesystem::path log_path(const std::filesystem::path& config_path);
std::filesystem::path update_marker_path(const std::filesystem::path& config_path);

// The console program: "dorv" beside the tray's executable when it is there, else "dorv" from
// the search path.
std::string cli_path(Host& host);

// Starts the console program with "--config", the configuration path and `args`. Error:
// "starting `dorv {args}`" over the system's error.
dorv::Result<std::unique_ptr<ChildProcess>> spawn_cli(AppState& st, Host& host, const std::vector<std::string>& args);

// What the event loop does with one event; true when the program is to end.
bool handle_event(AppState& st, Host& host, const TrayEvent& ev);
// The loop has started: the first menu and the icon (ring), the tooltip "dorv".
void on_loop_start(AppState& st, Host& host);
// The loop has ended, for whatever reason: the network is stopped.
void on_loop_end(AppState& st, Host& host);

// The menu for this state and snapshot (the start-at-login entry is read from the file system).
Menu build_state_menu(const AppState& st, Host& host, const Snapshot& snap);

// Menu actions.
bool dispatch_menu_event(AppState& st, Host& host, std::string_view id);
void start_net_up(AppState& st, Host& host);
void block_on_netctl(AppState& st, Host& host);
void start_elevated_action(AppState& st, Host& host, PendingAction action);
void cancel_pending(AppState& st, Host& host);
void push_recent(AppState& st, std::string_view name);
const TrayDevice* find_device(const AppState& st, std::string_view name);
std::optional<std::pair<std::string, dorv_cli::display::OfferedService>> parse_service_id(const AppState& st,
                                                                                          std::string_view text);

// Start at login: the XDG autostart entry for `exe`.
bool start_at_login_enabled(const AppState& st);
std::string autostart_entry(const std::filesystem::path& exe);
dorv::Result<void> set_start_at_login(const AppState& st, const std::optional<std::filesystem::path>& exe,
                                      bool enable);

// Text for markup-reading notification bodies: & < > " ' written as entities.
std::string markup_escape(std::string_view text);

}  // namespace dorv_tray::app
