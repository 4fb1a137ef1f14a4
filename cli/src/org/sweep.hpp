// `org lock status`: asks every device which org key it is pinned to, checks each signed answer
// against the device's own identity key (so the relay cannot answer for a device), and reports
// one verdict per device. Also the agent-version gate of the lock commands.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/devices.hpp"
#include "api/lock_query.hpp"
#include "dorv/common/error.hpp"
#include "org/commands.hpp"
#include "org/lock_off.hpp"
#include "org/trust_names.hpp"

namespace dorv_cli::org {

// (major, minor, patch) of an agent version; none when it does not parse.
std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> parse_agent_version(std::string_view text);
// True when the version is at least 0.2.38 (pre-release and build suffixes ignored).
bool agent_supports_lock(const std::optional<std::string>& version);

// 24 random bytes as base64url without padding (32 characters).
std::string random_nonce();

// Accepts a device key the relay or the agent presents when the org vouches for it or it equals
// this machine's pin of the device.
dorv::Result<void> check_reported_device_key(const OrgTrust& trust, const std::filesystem::path& config_path,
                                             std::string_view relay_url, std::string_view device_id,
                                             std::string_view device_key,
                                             const std::optional<dorv_protocol::control::DeviceVouch>& vouch);

// Checks a device's signed status report; the reported org key as reported.
dorv::Result<std::optional<std::string>> verify_lock_report(std::string_view device_key, std::string_view sent_nonce,
                                                            std::string_view reported_nonce,
                                                            const std::optional<std::string>& reported_org_key,
                                                            std::string_view sig);

// One device's answer.
struct LockAnswer {
  enum class Kind { Report, Offline, AgentTooOld, NoReply, Forbidden, Unknown };
  api::DeviceSummary device;
  Kind kind = Kind::Unknown;
  std::optional<std::string> org_key;  // Report
  std::string detail;                  // Unknown
};

// The answer of one relay result for a device asked with `nonce`.
LockAnswer answer_from_result(const OrgTrust& trust, const std::filesystem::path& config_path,
                              std::string_view relay_url, const api::DeviceSummary& device,
                              const api::LockQueryResult* result, std::string_view nonce);

// The printed report (or JSON document) of a finished sweep, and whether the check passed.
struct SweepReport {
  std::string out;
  bool ok = true;
};
SweepReport classify(const std::optional<std::string>& expected, const std::vector<LockAnswer>& answers,
                     const std::vector<std::string>& missing, std::size_t listed, bool json,
                     std::optional<std::size_t> custodians);

boost::asio::awaitable<dorv::Result<void>> run_lock_status(std::filesystem::path config_path, Config cfg, bool json,
                                                           Console console);

// The live sweep: asks one device over a relay control connection (at most 10 s for the answer).
boost::asio::awaitable<LockAnswer> live_lock_answer(const OrgTrust& trust, std::filesystem::path config_path,
                                                    Config cfg, api::DeviceSummary device);

}  // namespace dorv_cli::org
