// The relay API requests of the org's root of trust: the org lock and its retirement, the signed
// lock query, the custodians of the org key, and the queue of operator machines awaiting a grant.
// The signatures and envelopes in the bodies are made by the callers; these requests only carry
// them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/lock_query.hpp"
#include "dorv/common/error.hpp"
#include "dorv/common/json.hpp"
#include "org/org_records.hpp"
#include "org/trust_names.hpp"

namespace dorv_cli::api {

using org::Custodian;
using org::OrgLockState;
using org::OrgOperator;

struct OrgLockResult {
  std::uint64_t devices = 0;  // devices the lock covers
  std::uint64_t pushed = 0;   // of those, reached at once; the others take it when they connect
  bool operator==(const OrgLockResult&) const = default;

  static constexpr std::string_view json_name = "OrgLockResult";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f.or_default("devices", s.devices);
    f.or_default("pushed", s.pushed);
  }
};

struct CustodianList {
  std::vector<Custodian> custodians;

  static constexpr std::string_view json_name = "CustodianList";
  template <class F, class S> static void json_fields(F& f, S& s) { f.or_default("custodians", s.custodians); }
};

struct OrgOperatorList {
  std::vector<OrgOperator> operators;
};

// One device the new org key adopts: the org key's signature over the device's adoption text.
struct Adoption {
  std::string device_id;
  std::string sig;
};

// ---- pure parts of the requests (bodies, reply readers, status texts)

std::string org_lock_body(const std::vector<Adoption>& adoptions, std::string_view org_key);
std::string org_unlock_body(std::string_view sig);
std::string add_custodian_body(std::string_view operator_key, std::string_view label, std::string_view envelope);
std::string announce_operator_body(std::string_view operator_key, std::string_view label);
std::string grant_operator_body(std::string_view label, std::string_view sig);

// The `operators` reply by the reply rules (absent list: empty).
dorv::Result<OrgOperatorList> parse_operator_list(std::string_view body);
// The count of devices reached from a 2xx unlock reply: `devices` of an object when it is a
// non-negative integer, else 0. A body that is not JSON is a decoding failure.
dorv::Result<std::uint64_t> parse_unlock_reply(std::string_view body);

// The failure for a status outside 200..299, the endpoint's own texts first.
dorv::Error org_lock_status_error(std::uint16_t status);
dorv::Error org_unlock_status_error(std::uint16_t status);
dorv::Error org_lock_query_status_error(std::uint16_t status);  // not for 404, which is no answer
dorv::Error add_custodian_status_error(std::uint16_t status);
dorv::Error remove_custodian_status_error(std::uint16_t status);
dorv::Error remove_operator_status_error(std::uint16_t status);

// ---- requests (relay URL and API token of the configuration first)

boost::asio::awaitable<dorv::Result<OrgLockState>> org_lock_state(std::string relay_url, std::string api_token);
boost::asio::awaitable<dorv::Result<OrgLockResult>> org_lock(std::string relay_url, std::string api_token,
                                                             std::vector<Adoption> adoptions, std::string org_key);
boost::asio::awaitable<dorv::Result<std::uint64_t>> org_unlock(std::string relay_url, std::string api_token,
                                                               std::string sig);
// None: the relay has no answer to give (it answered 404).
boost::asio::awaitable<dorv::Result<std::optional<lock_query::Body>>> org_lock_query(
    std::string relay_url, std::string api_token, std::vector<lock_query::Query> queries);
boost::asio::awaitable<dorv::Result<CustodianList>> list_custodians(std::string relay_url, std::string api_token);
boost::asio::awaitable<dorv::Result<void>> add_custodian(std::string relay_url, std::string api_token,
                                                         std::string operator_key, std::string label,
                                                         std::string envelope);
boost::asio::awaitable<dorv::Result<void>> remove_custodian(std::string relay_url, std::string api_token,
                                                            std::string operator_key);
boost::asio::awaitable<dorv::Result<OrgOperatorList>> list_operators(std::string relay_url, std::string api_token);
boost::asio::awaitable<dorv::Result<void>> announce_operator(std::string relay_url, std::string api_token,
                                                             std::string operator_key, std::string label);
boost::asio::awaitable<dorv::Result<void>> grant_operator(std::string relay_url, std::string api_token,
                                                          std::string operator_key, std::string label,
                                                          std::string sig);
boost::asio::awaitable<dorv::Result<void>> remove_operator(std::string relay_url, std::string api_token,
                                                           std::string operator_key);

}  // namespace dorv_cli::api
