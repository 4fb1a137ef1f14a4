/*
 * Reacts to the events of the tray loop: handle_event sends each one to its handler and returns
 * whether to quit. Most work hangs on snapshots, because on_snapshot stores the new state, runs
 * the startup rules once, collects finished child jobs, applies the idle limit, reports problems
 * and redraws the icon and menu if something changed. Jobs are polled there rather than waited
 * for, so their results show up with a later snapshot. AppState carries everything between events,
 * and Host does the notifying, spawning and drawing. on_loop_start has to run before a snapshot
 * can reach the icon.
 */
#include <fstream>

#include "dorv/common/log.hpp"
#include "dorv/tray/app.hpp"

namespace dorv_tray::app {

namespace {

constexpr std::string_view kTarget = "dorv_tray::app";

void info(std::string_view message) { dorv::log::event(dorv::log::Level::info, kTarget, message); }

// True means a file was really deleted: a missing file and a failed removal both give false and
// neither throws. startup_rules relies on this to test for the marker and clear it in one step.
bool remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::remove(p, ec);
}

void send(AppState& st, PollerCommand c) {
  if (st.poller_tx) st.poller_tx->send(c);
}

std::string tooltip(const Snapshot& s) {
  if (s.net) return "dorv \u2014 connected (" + std::to_string(s.net->sessions) + " sessions)";
  return "dorv \u2014 off";
}

// Runs for the first snapshot alone. The marker is removed before the early returns, so it counts
// for one start at most, even when nobody is signed in.
void startup_rules(AppState& st, Host& host, const Snapshot& snap) {
  const bool after_update = remove_file(update_marker_path(st.config_path));
  if (!snap.signed_in) {
    host.notify("Click the ring icon in the menu bar to sign in.");
    return;
  }
  if (!st.settings.wanted_up) return;
  // After an update the network is brought back if the helper is Ready. On an ordinary start a
  // Ready helper leaves it off, and just an Outdated helper leads to a restore, by way of the
  // install below.
  if (after_update) {
    if (snap.net) return;
    if (!st.net_job && snap.helper.kind == HelperState::Kind::Ready) {
      info("restoring the network (it was on when we last ran)");
      start_net_up(st, host);
      return;
    }
  } else if (snap.net) {
    return;
  }
  if (!st.net_job && snap.helper.kind == HelperState::Kind::Outdated) {
    info("restoring the network after refreshing the outdated helper");
    // Set before the install starts, because reap_jobs reads it when the job ends to decide
    // whether the network should follow.
    st.restore_after_job = true;
    start_elevated_action(st, host, PendingAction::InstallHelper);
  }
}

void reap_jobs(AppState& st, Host& host) {
  if (st.signout_job) {
    // try_wait gives an empty optional while the child still runs, so the loop isn't held up and
    // the next snapshot asks again.
    if (auto code = st.signout_job->try_wait()) {
      st.signout_job.reset();
      host.notify(*code == 0 ? "Signed out."
                             : "Signed out on this computer, but the relay could not revoke the token \u2014 revoke it "
                               "in the dashboard (My account).");
    }
  }
  if (st.pending) {
    if (auto code = st.pending->child->try_wait()) {
      // Copied out first, since the reset on the next line destroys the job that holds it.
      const PendingAction action = st.pending->action;
      st.pending.reset();
      st.menu_basis.reset();
      if (*code != 0) {
        std::string text = action == PendingAction::InstallHelper ? "The helper wasn't installed (cancelled?)"
                                                                  : "Sign-in didn't complete";
        host.notify(text + ". Details: " + log_path(st.config_path).string());
        // A failed or cancelled step ends the chain, so a later unrelated job doesn't bring the
        // network up.
        st.restore_after_job = false;
      } else if (st.restore_after_job) {
        // An installed helper is followed directly by the network. A finished sign-in first needs
        // the helper's pipe; without it the install runs next, and this branch is reached again
        // when that job ends.
        if (action == PendingAction::InstallHelper) start_net_up(st, host);
        else if (host.helper_pipe_exists()) start_net_up(st, host);
        else start_elevated_action(st, host, PendingAction::InstallHelper);
      }
    }
  }
  if (st.update_job) {
    if (auto code = st.update_job->try_wait()) {
      st.update_job.reset();
      // The updater ended while this process was still running, so the marker goes; otherwise the
      // next ordinary start would be taken for one after an update.
      remove_file(update_marker_path(st.config_path));
      st.menu_basis.reset();
      if (*code != 0) host.notify("The update didn't complete. Details: " + log_path(st.config_path).string());
      if (st.settings.wanted_up && !st.net_job) start_net_up(st, host);
    }
  }
}

// Strictly more than `limit` since `last_active`.
void idle_clock(AppState& st, Host& host, const Snapshot& snap) {
  const auto now = host.now();
  // No network or at least one open session counts as activity and restarts the idle time.
  if (!snap.net || snap.net->sessions > 0) {
    st.last_active = now;
    return;
  }
  auto limit = idle_seconds(st.settings.idle_off);
  if (!limit) return;
  // With a limit of 600 nothing happens at exactly 600 seconds; the first snapshot past that
  // disconnects.
  if (now - st.last_active > std::chrono::seconds(*limit)) {
    info("idle for " + std::to_string(*limit) + "s; disconnecting");
    block_on_netctl(st, host);
    st.last_active = host.now();
  }
}

void notify_problems(AppState& st, Host& host, const Snapshot& snap) {
  if (!snap.net) return;
  for (const auto& p : snap.net->problems) {
    auto it = st.notified_problems.find(p.device);
    // Snapshots repeat the same problems round after round, so a device is announced again only
    // when its message differs from the last one shown.
    if (it != st.notified_problems.end() && it->second == p.message) continue;
    host.notify(p.device + ": " + p.message);
    st.notified_problems[p.device] = p.message;
  }
}

void on_snapshot(AppState& st, Host& host, const Snapshot& snap) {
  st.snapshot = snap;
  if (!st.first_snapshot_seen) {
    st.first_snapshot_seen = true;
    startup_rules(st, host, snap);
  }
  reap_jobs(st, host);
  idle_clock(st, host, snap);
  notify_problems(st, host, snap);
  // 0 says that the watched process is gone, while 2 says that none is watched. The job is
  // collected and the poller told to stop watching, so that later rounds report 2.
  if (snap.pending_alive == 0) {
    if (st.net_job) {
      st.net_job->wait();
      st.net_job.reset();
    }
    send(st, PollerCommand{PollerCommand::Tag::Unwatch, 0});
  }
  // The menu is rebuilt only for a snapshot that differs from the last basis. State outside the
  // snapshot, such as a finished job, must therefore reset menu_basis to become visible.
  if (!st.menu_basis || !(*st.menu_basis == snap)) {
    if (st.icon_created) {
      const bool up = snap.net.has_value();
      host.set_icon(up, up && !snap.net->problems.empty());
      host.set_menu(build_state_menu(st, host, snap));
      host.set_tooltip(tooltip(snap));
    }
    st.menu_basis = snap;
  }
  host.refresh_find_window(st);
}

void on_update_finished(AppState& st, Host& host, const UpdateFinished& u) {
  st.updating = false;
  st.menu_basis.reset();
  if (const auto* err = std::get_if<std::string>(&u.result)) {
    dorv::log::event(dorv::log::Level::warn, kTarget, "update not started: " + *err);
    host.notify(*err);
    return;
  }
  const auto& cmd = std::get<UpdateCommand>(u.result);
  // The network goes down before the updater starts; the failure path below and reap_jobs bring it
  // back if it is wanted.
  block_on_netctl(st, host);
  // The empty marker file must exist before the spawn, so that a tray started by the update finds
  // it in startup_rules. The inner scope closes the file first.
  const auto marker = update_marker_path(st.config_path);
  { std::ofstream touch(marker, std::ios::trunc); }
  std::vector<std::string> argv{cmd.program};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  auto child = host.spawn(argv, ec ? std::nullopt : std::optional(tmp), true);
  if (child.ok()) {
    st.update_job = std::move(child).value();
    return;
  }
  auto e = std::move(child).error().context("starting " + cmd.program);
  remove_file(marker);
  host.notify("couldn't start the update: " + e.joined(": "));
  if (st.settings.wanted_up) start_net_up(st, host);
}

}  // namespace

std::filesystem::path tray_file(const std::filesystem::path& config_path, std::string_view name) {
  return config_path.parent_path() / name;
}
std::filesystem::path log_path(const std::filesystem::path& config_path) { return tray_file(config_path, "tray.log"); }
std::filesystem::path update_marker_path(const std::filesystem::path& config_path) {
  return tray_file(config_path, "tray-update-started");
}

Menu build_state_menu(const AppState& st, Host& host, const Snapshot& snap) {
  MenuState ms;
  if (st.pending) ms.pending = st.pending->action;
  // Covers both phases: st.updating until UpdateFinished arrives, then update_job while the
  // updater runs.
  ms.updating = st.update_job != nullptr || st.updating;
  ms.settings = st.settings;
  ms.start_at_login = start_at_login_enabled(st);
  return build_menu(ms, snap, host.now_millis());
}

void on_loop_start(AppState& st, Host& host) {
  // An empty snapshot gives a usable menu until the first poll arrives. icon_created then lets
  // on_snapshot draw.
  host.set_menu(build_state_menu(st, host, Snapshot{}));
  host.set_icon(false, false);
  host.set_tooltip("dorv");
  st.icon_created = true;
}

void on_loop_end(AppState& st, Host& host) { block_on_netctl(st, host); }

bool handle_event(AppState& st, Host& host, const TrayEvent& ev) {
  bool quit = false;
  if (const auto* s = std::get_if<SnapshotEvent>(&ev)) {
    on_snapshot(st, host, s->snapshot);
  } else if (const auto* m = std::get_if<MenuEvent>(&ev)) {
    quit = dispatch_menu_event(st, host, m->id);
  } else if (std::holds_alternative<IconClick>(ev)) {
    send(st, PollerCommand{PollerCommand::Tag::Refresh, 0});
  } else if (const auto* u = std::get_if<UpdateFinished>(&ev)) {
    on_update_finished(st, host, *u);
  }
  // Page messages belong to the Find device window's host, which reads them on its own.
  if (st.find_requested) {
    st.find_requested = false;
    host.show_find_window(st);
  }
  return quit;
}

}  // namespace dorv_tray::app
