/*
 * Turns a clicked menu item's id into its effect on the application state and the host. Longer
 * work runs in child processes started through spawn_cli, and the state keeps their handles so
 * that later clicks can see, stop or replace them. Settings are saved after a change, and
 * menu_basis is cleared when the menu has to be built again. Ids that name a device or service are
 * looked up in the latest snapshot, since the menu may be older than it.
 */
#include <algorithm>
#include <fstream>
#include <thread>

#include "dorv/common/log.hpp"
#include "dorv/tray/app.hpp"

namespace dorv_tray::app {

namespace display = dorv_cli::display;

namespace {

constexpr std::string_view kTarget = "dorv_tray::app";
constexpr size_t kMaxRecent = 5;

std::string joined_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

void force_rebuild(AppState& st) { st.menu_basis.reset(); }

void save(AppState& st) { save_settings(st.settings, st.config_path); }

// Device "db" in domain "corp.lan" gives "db.corp.lan"; before the first snapshot the default
// domain is used.
std::string host_of(const AppState& st, std::string_view name) {
  std::string domain = st.snapshot ? device_domain(*st.snapshot) : std::string(kDefaultDeviceDomain);
  return std::string(name) + "." + domain;
}

// The id becomes part of a URL path, so only 1 to 64 letters, digits, hyphens and underscores
// pass; a slash, dot or percent sign is refused.
bool dashboard_id_ok(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The config is read again on each click, so the page follows the relay currently set there. If it
// can't be read, nothing opens. Slashes at the end of the base are removed because every path
// passed in starts with one: "host/" and "/app" give "host/app".
void open_relay_page(AppState& st, Host& host, std::string_view path) {
  auto account = load_account(st.config_path);
  if (!account.ok()) return;
  std::string base = account->relay_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  host.open_url(base + std::string(path));
}

// One leading plus is allowed, so "+443" gives 443. The limit of five digits keeps v at 99999 or
// less, so it can't overflow before the range check, which then refuses 65536. Zero is accepted.
std::optional<uint32_t> parse_port(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

void start_at_login_action(AppState& st, Host& host) {
  // The entry file itself is the setting, so the menu is rebuilt even after a failure and shows
  // what is really on disk.
  const bool enabled = start_at_login_enabled(st);
  auto r = set_start_at_login(st, host.tray_exe(), !enabled);
  if (!r.ok()) host.notify("start at login: " + r.error().joined(": "));
  force_rebuild(st);
}

// A running login or install is stopped and the network taken down before the logout starts, so
// neither is still running beside it. Recent devices are cleared but pinned ones stay. The logout
// isn't waited for here; its handle is kept in signout_job.
void sign_out(AppState& st, Host& host) {
  cancel_pending(st, host);
  block_on_netctl(st, host);
  st.settings.wanted_up = false;
  st.settings.recent.clear();
  save(st);
  auto child = spawn_cli(st, host, {"logout"});
  if (!child.ok()) host.notify("couldn't sign out: " + child.error().joined(": "));
  else st.signout_job = std::move(child).value();
  force_rebuild(st);
}

// An id that no longer matches a device and port does nothing. A service kind without an address
// to open falls back to copying, with a notice to the user. Each of the three outcomes counts as
// recent use.
void open_service(AppState& st, Host& host, std::string_view rest, bool copy_only) {
  auto found = parse_service_id(st, rest);
  if (!found) return;
  const auto& [name, svc] = *found;
  auto ep = display::service_endpoint(svc.kind, host_of(st, name), svc.port);
  if (copy_only) {
    host.copy_to_clipboard(ep.copy);
  } else if (ep.open) {
    host.open_url(*ep.open);
  } else {
    host.copy_to_clipboard(ep.copy);
    host.notify("No app for " + svc.kind + " \u2014 copied " + ep.copy);
  }
  push_recent(st, name);
}

}  // namespace

// For a tray at /opt/dorv-tray this tries /opt/dorv first. The bare name leaves the lookup to the
// search path. A tray path without a folder is skipped, as it would otherwise pick up a file in
// the current directory.
std::string cli_path(Host& host) {
  if (auto exe = host.tray_exe()) {
    auto beside = exe->parent_path() / "dorv";
    std::error_code ec;
    if (!exe->parent_path().empty() && std::filesystem::is_regular_file(beside, ec)) return beside.string();
  }
  return "dorv";
}

// The config option goes before the subcommand, as in `dorv --config <path> net up`. The log line
// and the error show only the caller's arguments, without that path.
dorv::Result<std::unique_ptr<ChildProcess>> spawn_cli(AppState& st, Host& host, const std::vector<std::string>& args) {
  std::vector<std::string> argv{cli_path(host), "--config", st.config_path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = host.spawn(argv, std::nullopt, false);
  if (!child.ok()) return std::move(child).error().context("starting `dorv " + joined_args(args) + "`");
  dorv::log::event(dorv::log::Level::info, kTarget, "started dorv " + joined_args(args),
                   {{"pid", std::to_string((*child)->pid())}});
  return child;
}

void start_net_up(AppState& st, Host& host) {
  // One network job at a time: a second click while the first is held is ignored.
  if (st.net_job) return;
  std::vector<std::string> args{"net", "up"};
  if (st.settings.ipv6) args.push_back("--ipv6");
  auto child = spawn_cli(st, host, args);
  if (!child.ok()) {
    host.notify("couldn't start the network: " + child.error().joined(": "));
    return;
  }
  // The pid has to be read here, because the next line moves the handle away.
  if (st.poller_tx) st.poller_tx->send(PollerCommand{PollerCommand::Tag::Watch, (*child)->pid()});
  st.net_job = std::move(child).value();
  st.last_active = host.now();
  st.restore_after_job = false;
  // Settings are written only when the wish changes, not on every start.
  if (!st.settings.wanted_up) {
    st.settings.wanted_up = true;
    save(st);
  }
}

// Blocks the caller: after the down request the job gets up to 30 waits of 100 ms, about 3
// seconds, to end by itself, then is killed and reaped. Moving the handle out leaves net_job
// empty, so a new start is possible afterwards. Unwatch is sent even if no job was held.
void block_on_netctl(AppState& st, Host& host) {
  host.netctl_down(st.config_path);
  if (auto job = std::move(st.net_job)) {
    for (int i = 0; i < 30; ++i) {
      if (job->try_wait()) break;
      host.sleep(std::chrono::milliseconds(100));
    }
    job->kill();
    job->wait();
  }
  if (st.poller_tx) st.poller_tx->send(PollerCommand{PollerCommand::Tag::Unwatch, 0});
}

// Sign-in and helper install share the one pending slot, so neither starts while the other is
// held. The notice comes before the spawn, so the user is told what to expect before any prompt
// appears.
void start_elevated_action(AppState& st, Host& host, PendingAction action) {
  if (st.pending) return;
  std::vector<std::string> args;
  if (action == PendingAction::SignIn) {
    host.notify("Approve the sign-in in the browser window that just opened.");
    args = {"login"};
  } else {
    host.notify("dorv installs its network helper once \u2014 the system will ask for administrator approval.");
    args = {"net", "install"};
  }
  auto child = spawn_cli(st, host, args);
  if (!child.ok()) {
    host.notify("couldn't start: " + child.error().joined(": "));
    return;
  }
  st.pending = Pending{action, std::move(child).value()};
  force_rebuild(st);
}

void cancel_pending(AppState& st, Host& /*host*/) {
  if (!st.pending) return;
  auto p = std::move(*st.pending);
  st.pending.reset();
  dorv::log::event(dorv::log::Level::info, kTarget, "setup cancelled",
                   {{"kind", p.action == PendingAction::SignIn ? "SignIn" : "InstallHelper"}});
  // The wait after the kill reaps the process, so no zombie is left.
  p.child->kill();
  p.child->wait();
  st.restore_after_job = false;
  force_rebuild(st);
}

// A name already in front changes nothing and saves nothing. Otherwise it moves to the front: c
// pushed onto a, b, c gives c, a, b, and a sixth name drops the oldest. The name must not point
// into the recent list, which changes before the name is read again.
void push_recent(AppState& st, std::string_view name) {
  auto& r = st.settings.recent;
  if (!r.empty() && r.front() == name) return;
  std::erase(r, std::string(name));
  r.insert(r.begin(), std::string(name));
  if (r.size() > kMaxRecent) r.resize(kMaxRecent);
  save(st);
  force_rebuild(st);
}

// The pointer leads into the snapshot and is valid only until that is replaced. With duplicate
// names the first device wins.
const TrayDevice* find_device(const AppState& st, std::string_view name) {
  if (!st.snapshot) return nullptr;
  for (const auto& d : st.snapshot->devices)
    if (d.name == name) return &d;
  return nullptr;
}

// "db:22" finds the first service on port 22 of device "db". The split is at the first colon, so a
// device name holding a colon can't match. The result is a copy and doesn't depend on the snapshot
// afterwards.
std::optional<std::pair<std::string, display::OfferedService>> parse_service_id(const AppState& st,
                                                                                std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const TrayDevice* d = find_device(st, text.substr(0, colon));
  if (!d) return std::nullopt;
  for (const auto& s : d->services)
    if (s.port == *port) return std::pair{d->name, s};
  return std::nullopt;
}

// Returns true only for "quit", after the network is down; unknown ids fall through and do
// nothing.
bool dispatch_menu_event(AppState& st, Host& host, std::string_view id) {
  // Connect and disconnect are two items, each decided by what the latest snapshot says, so a
  // menu rebuilt or a network gone in between can never turn one into the other.
  if (id == "connect") {
    if (!st.snapshot || !st.snapshot->net) start_net_up(st, host);
  } else if (id == "disconnect") {
    // Saved before the blocking call, so the choice to stay disconnected is kept even if the tray
    // ends during the wait.
    st.settings.wanted_up = false;
    save(st);
    block_on_netctl(st, host);
  } else if (id == "sign-in") {
    st.restore_after_job = true;
    start_elevated_action(st, host, PendingAction::SignIn);
  } else if (id == "install-helper") {
    st.restore_after_job = true;
    start_elevated_action(st, host, PendingAction::InstallHelper);
  } else if (id == "start-at-login") {
    start_at_login_action(st, host);
  } else if (id == "idle-10" || id == "idle-60" || id == "idle-never") {
    st.settings.idle_off = id == "idle-10" ? IdleOff::TenMinutes : id == "idle-60" ? IdleOff::OneHour : IdleOff::Never;
    save(st);
    force_rebuild(st);
  } else if (id == "update") {
    if (st.update_job || st.updating) return false;
    if (auto r = host.start_update_thread(); !r.ok()) {
      host.notify("couldn't start the update: " + r.error().message());
    } else {
      st.updating = true;
      force_rebuild(st);
    }
  } else if (id == "ipv6") {
    st.settings.ipv6 = !st.settings.ipv6;
    save(st);
    force_rebuild(st);
  } else if (id == "open-logs") {
    host.open_url(log_path(st.config_path).string());
  } else if (id == "dashboard") {
    open_relay_page(st, host, "/app");
  } else if (id == "my-account") {
    open_relay_page(st, host, "/app/me");
  } else if (id == "cancel") {
    cancel_pending(st, host);
  } else if (id == "find") {
    st.find_requested = true;
  } else if (id == "sign-out") {
    sign_out(st, host);
  } else if (id == "quit") {
    block_on_netctl(st, host);
    return true;
  } else if (id.starts_with("dev:")) {
    auto name = id.substr(4);
    if (find_device(st, name)) {
      host.copy_to_clipboard(host_of(st, name));
      push_recent(st, name);
    }
  } else if (id.starts_with("pin:")) {
    auto name = std::string(id.substr(4));
    auto& pins = st.settings.pinned;
    // Unpinning works for a device that has left the snapshot, while pinning needs one that is in
    // it.
    if (auto it = std::find(pins.begin(), pins.end(), name); it != pins.end()) pins.erase(it);
    else if (find_device(st, name)) pins.push_back(name);
    save(st);
    force_rebuild(st);
  } else if (id.starts_with("dash:")) {
    auto dev_id = id.substr(5);
    if (!st.snapshot || !dashboard_id_ok(dev_id)) return false;
    for (const auto& d : st.snapshot->devices) {
      if (d.id == dev_id) {
        open_relay_page(st, host, "/app/devices/" + std::string(dev_id));
        break;
      }
    }
  } else if (id.starts_with("open:")) {
    open_service(st, host, id.substr(5), false);
  } else if (id.starts_with("copy:")) {
    open_service(st, host, id.substr(5), true);
  }
  return false;
}

bool start_at_login_enabled(const AppState& st) {
  std::error_code ec;
  return !st.autostart_path.empty() && std::filesystem::exists(st.autostart_path, ec);
}

std::string autostart_entry(const std::filesystem::path& exe) {
  // The Exec value is a quoted argument: ", `, $ and \ are escaped with a backslash, and the
  // backslashes of that escaping are themselves escaped, as the entry's string rules ask.
  std::string quoted;
  // A dollar sign comes out as two backslashes and the sign, and one backslash comes out as four.
  // Reading the string halves the backslashes, and reading the quoted argument removes the rest.
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    quoted += c;
  }
  return "[Desktop Entry]\nType=Application\nName=dorv\nComment=dorv status menu\nExec=\"" + quoted +
         "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

dorv::Result<void> set_start_at_login(const AppState& st, const std::optional<std::filesystem::path>& exe,
                                      bool enable) {
  std::error_code ec;
  if (!enable) {
    // Removing a file that isn't there sets no error, so switching off twice succeeds.
    std::filesystem::remove(st.autostart_path, ec);
    if (ec) return dorv::Error(ec.message()).context("removing " + st.autostart_path.string());
    return dorv::Ok{};
  }
  if (!exe) return dorv::Error("the tray's own program path is unknown");
  // A line break in the path would end the Exec line and start another one in the entry.
  for (unsigned char c : exe->string())
    if (c < 0x20 || c == 0x7f) return dorv::Error("the tray's program path holds a control character");
  std::filesystem::create_directories(st.autostart_path.parent_path(), ec);
  std::ofstream out(st.autostart_path, std::ios::trunc);
  out << autostart_entry(*exe);
  // Closing flushes the buffer, so a late write error, such as a full disk, is visible to the
  // check below. A folder that couldn't be created also ends up there, as a failed open.
  out.close();
  if (!out) return dorv::Error("writing " + st.autostart_path.string());
  return dorv::Ok{};
}

// One pass over the input, so the ampersand of an entity just added is not escaped again. UTF-8
// text passes through unchanged.
std::string markup_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace dorv_tray::app
