/*
 * Gathers the tray's view of the world in rounds. poll_loop drains the queued commands, has
 * Poller::round build a Snapshot and hands it on until the receiver returns false. Sign-in and
 * network status are read in each round, while slower facts are kept in members and asked for
 * again once their period has passed.
 */
#include "dorv/tray/poller.hpp"

#include <algorithm>

namespace dorv_tray::app {

// Writes tag and then pid with the lowest byte first, whatever the machine's order: pid 258
// becomes 2, 1, 0, 0.
std::array<uint8_t, 8> PollerCommand::encode() const {
  std::array<uint8_t, 8> b{};
  const uint32_t t = static_cast<uint32_t>(tag);
  for (int i = 0; i < 4; ++i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (8 * i));
    b[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(pid >> (8 * i));
  }
  return b;
}

std::optional<PollerCommand> PollerCommand::decode(const std::array<uint8_t, 8>& b) {
  uint32_t t = 0, pid = 0;
  for (int i = 0; i < 4; ++i) {
    t |= uint32_t(b[static_cast<size_t>(i)]) << (8 * i);
    pid |= uint32_t(b[static_cast<size_t>(4 + i)]) << (8 * i);
  }
  // Refresh has to remain the highest tag value, or newer tags would be refused here.
  if (t > static_cast<uint32_t>(Tag::Refresh)) return std::nullopt;
  return PollerCommand{static_cast<Tag>(t), pid};
}

bool due(const std::optional<Clock::time_point>& last, Clock::time_point now, Clock::duration every) {
  // A missing time counts as due, so the first round asks for everything that applies.
  return !last || now - *last > every;
}

void sort_devices(std::vector<TrayDevice>& devices) {
  std::stable_sort(devices.begin(), devices.end(), [](const TrayDevice& a, const TrayDevice& b) {
    if (a.online != b.online) return a.online;
    return a.name < b.name;  // char_traits<char> compares as unsigned bytes
  });
}

Snapshot Poller::round(const std::vector<PollerCommand>& commands, const std::function<Clock::time_point()>& clock) {
  bool refresh = false;
  for (const auto& c : commands) {
    switch (c.tag) {
      case PollerCommand::Tag::Unwatch: watched_.reset(); break;
      case PollerCommand::Tag::Watch: watched_ = c.pid; break;
      case PollerCommand::Tag::Refresh: refresh = true; break;
    }
  }

  Snapshot snap;
  auto account = src_.load_config();
  snap.signed_in = account.ok();
  if (account.ok()) {
    if (due(last_whoami_, clock(), kWhoamiEvery)) {
      auto me = src_.whoami(*account);
      if (me.ok()) me_ = *me;
      // Moved on after a failure too, so the old answer stays and the next try waits a full
      // period. The clock is read again because the call itself takes time.
      last_whoami_ = clock();
    }
    if (me_) {
      snap.email = me_->email;
      snap.org = me_->org;
      snap.role = me_->role;
      snap.plan = me_->plan;
    } else {
      snap.email = account->email;
      snap.org = account->org;
    }
  } else {
    me_.reset();
    last_whoami_.reset();
  }

  snap.net = src_.net_status();

  if (due(last_helper_, clock(), kHelperEvery)) {
    if (!src_.helper_pipe_exists()) {
      helper_ = HelperState{};
    } else if (auto v = src_.helper_hello(); v.ok()) {
      // A version that differs in either direction counts as Outdated.
      helper_ = HelperState{*v == kVersion ? HelperState::Kind::Ready : HelperState::Kind::Outdated, *v};
    } else {
      helper_ = HelperState{HelperState::Kind::Failed, v.error().joined(": ")};
    }
    last_helper_ = clock();
  }
  snap.helper = helper_;

  if (account.ok()) {
    if (refresh || due(last_devices_, clock(), kDevicesEvery)) {
      // A failed fetch keeps the previous list.
      if (auto list = src_.fetch_devices(*account)) devices_ = std::move(*list);
      last_devices_ = clock();
    }
  } else {
    devices_.clear();
  }
  snap.devices = devices_;

  if (due(last_update_, clock(), kUpdateEvery)) {
    update_ = src_.newer_release();
    last_update_ = clock();
  }
  snap.update = update_;

  // 2 means nothing is watched, 1 alive and 0 gone; on_snapshot acts on 0.
  snap.pending_alive = watched_ ? (src_.pid_alive(*watched_) ? 1 : 0) : 2;
  return snap;
}

void CommandQueue::send(PollerCommand c) {
  std::lock_guard lock(mu_);
  queue_.push_back(c);
}

std::vector<PollerCommand> CommandQueue::drain() {
  std::lock_guard lock(mu_);
  // Copying and clearing under one lock means that a command sent meanwhile waits for the next
  // round instead of being lost.
  std::vector<PollerCommand> out(queue_.begin(), queue_.end());
  queue_.clear();
  return out;
}

void poll_loop(Poller& poller, CommandQueue& commands, const std::function<bool(Snapshot)>& send,
               const std::function<void()>& pause, const std::function<Clock::time_point()>& clock) {
  for (;;) {
    if (!send(poller.round(commands.drain(), clock))) return;
    pause();
  }
}

}  // namespace dorv_tray::app
