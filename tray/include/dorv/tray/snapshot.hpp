// The tray's picture of the machine, produced by the poller once a round and read by the menus
// and the Find device page. Every field is a value: a snapshot may be kept as long as wanted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/tray/display.hpp"

namespace dorv_tray::app {

// This build's version; the helper answers with its own.
inline constexpr std::string_view kVersion = DORV_TRAY_VERSION;
// The device domain the console's `net up` uses when nothing else is configured.
inline constexpr std::string_view kDefaultDeviceDomain = "dorv.lan";

struct HelperState {
  enum class Kind { NotInstalled, Ready, Outdated, Failed };
  Kind kind = Kind::NotInstalled;
  std::string text;  // the helper's version (Ready, Outdated) or the error text (Failed)
  bool operator==(const HelperState&) const = default;
};

enum class ProblemKind { identity_changed, org_vouch_missing, denied, other };

struct NetProblem {
  std::string device;
  std::string message;
  ProblemKind kind = ProblemKind::other;
  bool operator==(const NetProblem&) const = default;
};

struct NetSummary {
  std::string domain;
  std::vector<NetProblem> problems;
  uint64_t sessions = 0;
  bool operator==(const NetSummary&) const = default;
};

struct TrayDevice {
  std::string id;
  std::string name;
  bool online = false;
  std::optional<int64_t> last_seen;  // ms since the Unix epoch; none while online
  std::optional<std::string> platform;
  std::optional<std::string> agent_version;
  std::vector<std::string> tags;
  std::vector<dorv_cli::display::OfferedService> services;
  bool operator==(const TrayDevice&) const = default;
};

struct Snapshot {
  HelperState helper;
  std::vector<TrayDevice> devices;
  std::optional<std::string> email, org, role, plan;
  std::optional<NetSummary> net;
  std::optional<std::string> update;
  bool signed_in = false;
  uint8_t pending_alive = 2;  // 2: nothing watched, 1: watched process alive, 0: it has exited
  bool operator==(const Snapshot&) const = default;
};

// The domain of the running network, else the built-in default.
std::string device_domain(const Snapshot& s);

}  // namespace dorv_tray::app
