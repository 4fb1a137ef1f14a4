// What an operator session starts from (this machine's operator key, the org trust, the paths) and
// the checks on the device's identity when it connects: the first-use pin, the org's vouch when
// this machine trusts an org key, and the org's retirement of that key.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/error.hpp"
#include "dorv/session/opkey.hpp"
#include "dorv/session/org_trust.hpp"

namespace dorv_turn {
class RawKeyIdentity;
}

namespace dorv_session {

// The identity and paths one session starts from. `api_token` and `operator_seed` are secrets.
struct SessionContext {
  org::OrgTrust org_trust;
  std::string relay_url;
  std::string device_id;
  std::filesystem::path pin_file;
  std::string api_token;
  std::filesystem::path config_path;
  dorv_session::opkey::Seed operator_seed;
  // The device key to pin once the end-to-end handshake with it has succeeded (set by
  // pin_device_identity, written by record_device_pin); empty when nothing is to be written.
  std::optional<std::string> pending_pin;
  bool pending_pin_vouched = false;
};

// Loads (or creates) this machine's operator key — an ephemeral one, with a warning, when it
// cannot be stored — and reads the org trust files, whose errors are returned.
dorv::Result<SessionContext> session_context(std::string relay_url, std::string device_id, std::string api_token,
                                             const std::filesystem::path& config_path);

// The raw-public-key TLS identity of the context's operator key for the data plane.
dorv::Result<std::shared_ptr<const dorv_turn::RawKeyIdentity>> data_plane_identity(const SessionContext& ctx);

// The device identity decision: the 32-byte key to pin the data plane to, or a refusal. A pinned
// key that differs is refused before any org rule, a pin file that exists but cannot be read is a
// refusal, and so is a key of small order. A first-use key is only remembered in the context: it
// is written by record_device_pin once the device has proved it holds it. When the org retires the
// trusted key, the context's org trust is cleared along with the files.
boost::asio::awaitable<dorv::Result<std::array<std::uint8_t, 32>>> pin_device_identity(
    SessionContext& ctx, std::string device_name, std::string offered_key,
    std::optional<dorv_protocol::control::DeviceVouch> vouch);

// Writes the pin that pin_device_identity left pending, with its log line; call it after the
// handshake with that key succeeded.
void record_device_pin(SessionContext& ctx, std::string_view device_name);

// The key-change refusal text.
std::string key_change_text(std::string_view device_name, std::string_view pinned, std::string_view offered);

// True when the org has validly retired `pinned` (named by `pinned_text`) in `retirements`.
bool verify_retirements(const dorv_protocol::control::VerifyingKey& pinned, std::string_view pinned_text,
                        const std::vector<org::Retirement>& retirements);

// Asks the relay for the org lock state; true when it shows a valid retirement of `pinned` and the
// local trust files were removed. Never fails.
boost::asio::awaitable<bool> handle_org_retirement(std::string relay_url, std::string api_token,
                                                   std::filesystem::path config_path,
                                                   dorv_protocol::control::VerifyingKey pinned);

// Whether the stored grant verifies under `org_key` for this machine's operator key.
bool has_valid_grant(const dorv_protocol::control::VerifyingKey& org_key, const SessionContext& ctx,
                     const org::OrgTrust& trust);

}  // namespace dorv_session
