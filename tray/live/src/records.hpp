// The JSON records the tray reads: `config.json` and the relay API replies it asks for. Only the
// members the tray uses are declared; every other member is skipped by the reader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/messages.hpp"

namespace dorv_tray::app::records {

// One field list ties each JSON key to its member, and it is a template over both the visitor and
// the record type. A member added to the struct without a line in json_fields never reaches the
// visitor.
struct MeOrgRecord {
  std::string id, name, plan;
  static constexpr std::string_view json_name = "MeOrg";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("id", s.id);
    f("name", s.name);
    f("plan", s.plan);
  }
};

struct MeRecord {
  std::optional<std::string> email;
  std::string role;
  MeOrgRecord org;
  static constexpr std::string_view json_name = "Me";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("email", s.email);
    f("role", s.role);
    f("org", s.org);
  }
};

// The key strings decide the match, not the member names: last_seen_at pairs with "lastSeenAt".
struct LiveRecord {
  std::string status;
  std::optional<std::int64_t> last_seen_at;
  static constexpr std::string_view json_name = "LiveStatus";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("status", s.status);
    f("lastSeenAt", s.last_seen_at);
  }
};

// Times, version and platform are optional, so an absent value stays distinct from 0 or empty
// text. Only the two lists are registered through or_default.
struct DeviceRecord {
  std::string id, name;
  std::vector<std::string> tags;
  std::string status;
  std::optional<std::int64_t> last_seen_at, connected_at, disconnected_at;
  std::optional<std::string> agent_version, platform;
  std::vector<dorv_protocol::control::ServiceInfo> services;
  static constexpr std::string_view json_name = "DeviceSummary";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("id", s.id);
    f("name", s.name);
    f.or_default("tags", s.tags);
    f("status", s.status);
    f("lastSeenAt", s.last_seen_at);
    f("connectedAt", s.connected_at);
    f("disconnectedAt", s.disconnected_at);
    f("agentVersion", s.agent_version);
    f("platform", s.platform);
    f.or_default("services", s.services);
  }
};

// A device's status can occur twice, in its own record and in the live map under its id.
// LiveSources::list_devices passes both on without choosing between them.
struct DeviceListRecord {
  std::vector<DeviceRecord> devices;
  std::map<std::string, LiveRecord> live;
  static constexpr std::string_view json_name = "DeviceList";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("devices", s.devices);
    f.or_default("live", s.live);
  }
};

// The services worker hands two such lists together to offered_services, which works out what the
// device offers.
struct DeviceServicesRecord {
  std::vector<dorv_protocol::control::ServiceInfo> services;
  std::vector<dorv_protocol::control::ServicePolicyEntry> policy;
  static constexpr std::string_view json_name = "DeviceServices";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f.or_default("services", s.services);
    f.or_default("policy", s.policy);
  }
};

}  // namespace dorv_tray::app::records
