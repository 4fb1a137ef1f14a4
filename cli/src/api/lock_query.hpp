// The records of the org lock query: the body that asks many devices at once which org key they
// hold, and the relay's answer with one result per device and each device's signed report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/error.hpp"
#include "dorv/common/json.hpp"

namespace dorv_cli::api {

using dorv_protocol::control::DeviceVouch;

// The device's answer: the org key it holds and the echoed nonce, signed with its own key.
struct LockQueryReport {
  std::optional<std::string> org_key;  // none: the device holds no lock
  std::string nonce;
  std::string sig;
  bool operator==(const LockQueryReport&) const = default;

  static constexpr std::string_view json_name = "LockQueryReport";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("orgKey", s.org_key);
    f("nonce", s.nonce);
    f("sig", s.sig);
  }
};

// One device's result. `state` is the relay's verdict: "report", "offline", "unsupported",
// "no_reply", "forbidden", "not_found", or a text the caller does not know.
struct LockQueryResult {
  std::string device_id;
  std::string state;
  std::optional<std::string> device_key;
  std::optional<DeviceVouch> vouch;
  std::optional<LockQueryReport> report;
  bool operator==(const LockQueryResult&) const = default;

  static constexpr std::string_view json_name = "LockQueryResult";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("deviceId", s.device_id);
    f("state", s.state);
    f("deviceKey", s.device_key);
    f("vouch", s.vouch);
    f("report", s.report);
  }
};

namespace lock_query {

// One device asked, with the nonce its report must echo.
struct Query {
  std::string device_id;
  std::string nonce;

  static constexpr std::string_view json_name = "Query";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("deviceId", s.device_id);
    f("nonce", s.nonce);
  }
};

// The reply body of the lock query.
struct Body {
  std::vector<LockQueryResult> results;

  static constexpr std::string_view json_name = "Body";
  template <class F, class S> static void json_fields(F& f, S& s) { f("results", s.results); }
};

// {"queries":[{"deviceId":…,"nonce":…},…]}, compact.
std::string serialize_query_body(const std::vector<Query>& queries);

// Reads a whole reply body (the reader's own error; the request adds "error decoding response body").
dorv::Result<Body> parse_body(std::string_view text);

}  // namespace lock_query
}  // namespace dorv_cli::api
