// The relay API's device records and the device requests: list, look up, services and policy,
// switching a service, vouching, revoking, and asking agents to update themselves.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/error.hpp"
#include "dorv/common/json.hpp"

namespace dorv_cli::api {

using dorv_protocol::control::ServiceInfo;
using dorv_protocol::control::ServicePolicyEntry;

struct LiveStatus {
  std::string status;  // "online", "stale", "offline", "never", or anything else shown unchanged
  std::optional<std::int64_t> last_seen_at;
  bool connected = false;
  static constexpr std::string_view json_name = "LiveStatus";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("status", s.status);
    f("lastSeenAt", s.last_seen_at);
    f.or_default("connected", s.connected);
  }
};

struct DeviceSummary {
  std::string id;
  std::string name;
  std::vector<std::string> tags;
  std::string status;  // "revoked" hides the device from listings
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::int64_t> connected_at;
  std::optional<std::int64_t> disconnected_at;
  std::optional<std::string> agent_version;
  std::optional<std::string> platform;
  std::vector<ServiceInfo> services;
  std::optional<std::string> org_vouch;
  std::optional<std::string> public_key;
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
    f("orgVouch", s.org_vouch);
    f("publicKey", s.public_key);
  }
};

// The live view keyed by device id. Unlike other maps of the API, a key given twice is not an
// error: the later value replaces the earlier one.
struct LiveMap : std::map<std::string, LiveStatus> {};

struct DeviceList {
  std::vector<DeviceSummary> devices;
  LiveMap live;
  static constexpr std::string_view json_name = "DeviceList";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("devices", s.devices);
    f.or_default("live", s.live);
  }
};

struct DeviceDetail {
  DeviceSummary device;
  std::optional<LiveStatus> live;
  static constexpr std::string_view json_name = "DeviceDetail";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("device", s.device);
    f("live", s.live);
  }
};

struct DeviceServices {
  std::vector<ServiceInfo> services;
  std::vector<ServicePolicyEntry> policy;
  static constexpr std::string_view json_name = "DeviceServices";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f.or_default("services", s.services);
    f.or_default("policy", s.policy);
  }
};

struct UpdateRequestResult {
  std::string device_id;
  std::string state;  // "sent", "offline", "unsupported", "cooldown", "rate_limited", "not_found", …
  std::optional<std::uint64_t> retry_after_sec;
  static constexpr std::string_view json_name = "UpdateRequestResult";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("deviceId", s.device_id);
    f("state", s.state);
    f("retryAfterSec", s.retry_after_sec);
  }
};

struct UpdateRequestResponse {
  std::vector<UpdateRequestResult> results;
  static constexpr std::string_view json_name = "UpdateRequestResponse";
  template <class F, class S> static void json_fields(F& f, S& s) { f("results", s.results); }
};

// Whether a device counts as online: by its live entry's status when it has one ("online"),
// otherwise by its own times (connectedAt present and later than disconnectedAt, absent as 0).
bool device_online(const DeviceSummary& device, const LiveStatus* live);
bool device_online(const DeviceList& list, const DeviceSummary& device);

// The device list of a reply body, as decode_reply<DeviceList> reads it (the same records, the
// same errors), without a document tree of the whole body.
dorv::Result<DeviceList> decode_device_list(std::string_view body);

// A retry delay in whole minutes, a part of a minute counting as a whole one.
std::uint64_t retry_after_minutes(std::uint64_t seconds);

// Batches of agent update requests.
constexpr std::size_t kUpdateBatchSize = 100;

// The failure of each device request for a status outside 200..299 (pure, for the requests below).
dorv::Error list_devices_status_error(std::uint16_t status);
dorv::Error get_device_status_error(std::uint16_t status);
dorv::Error device_services_status_error(std::uint16_t status);
dorv::Error set_service_enabled_status_error(std::uint16_t status, std::string_view service_name);
dorv::Error vouch_device_status_error(std::uint16_t status);
dorv::Error revoke_device_status_error(std::uint16_t status);
dorv::Error request_updates_status_error(std::uint16_t status);

// ---- requests (relay URL and API token of the configuration first)

boost::asio::awaitable<dorv::Result<DeviceList>> list_devices(std::string relay_url, std::string api_token);
boost::asio::awaitable<dorv::Result<DeviceDetail>> get_device(std::string relay_url, std::string api_token,
                                                              std::string device_id);
boost::asio::awaitable<dorv::Result<DeviceServices>> device_services(std::string relay_url,
                                                                     std::string api_token,
                                                                     std::string device_id);
boost::asio::awaitable<dorv::Result<void>> set_service_enabled(std::string relay_url, std::string api_token,
                                                               std::string device_id,
                                                               std::string service_name,
                                                               std::string service_type, bool enabled);
boost::asio::awaitable<dorv::Result<void>> vouch_device(std::string relay_url, std::string api_token,
                                                        std::string device_id, std::string signature);
boost::asio::awaitable<dorv::Result<void>> revoke_device(std::string relay_url, std::string api_token,
                                                         std::string device_id);

// The answers gathered, and the failure of the batch that ended the run (none when all succeeded).
struct UpdateRequestOutcome {
  std::vector<UpdateRequestResult> results;
  std::optional<dorv::Error> failure;
};
// Sends the ids in batches of 100, one after another; the first failing batch ends the run.
boost::asio::awaitable<UpdateRequestOutcome> request_updates(std::string relay_url, std::string api_token,
                                                             std::vector<std::string> device_ids);

}  // namespace dorv_cli::api

template <>
struct dorv::json::Codec<dorv_cli::api::LiveMap> {
  static bool read(Reader& r, const Value& v, dorv_cli::api::LiveMap& out) {
    if (v.type != Type::Object) return r.invalid_type(v, "a map");
    out.clear();
    for (const Member& m : v.members) {
      dorv_cli::api::LiveStatus s;
      if (!Codec<dorv_cli::api::LiveStatus>::read(r, m.value, s)) return false;
      out.insert_or_assign(m.name, std::move(s));
    }
    return true;
  }
  static void write(Writer& w, const dorv_cli::api::LiveMap& v) {
    Codec<std::map<std::string, dorv_cli::api::LiveStatus>>::write(w, v);
  }
};
