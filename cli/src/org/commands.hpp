// The org commands as the dispatcher calls them: the org signing key, the org lock, its operator
// queue and its custodians.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "dorv/session/config.hpp"
#include "dorv/common/error.hpp"

namespace dorv_cli::org {

using Config = dorv_session::config::Config;
template <class T = void>
using Task = boost::asio::awaitable<dorv::Result<T>>;

// A 32-byte Ed25519 seed that is wiped when it goes away.
struct SigningSeed {
  std::array<std::uint8_t, 32> bytes{};
  SigningSeed() = default;
  SigningSeed(const SigningSeed&) = default;
  SigningSeed& operator=(const SigningSeed&) = default;
  ~SigningSeed();
};

// What announcing this machine to the org's operator queue found.
enum class AnnounceOutcome {
  NoLock,         // the org has no lock
  AlreadySigned,  // this machine already holds a grant that verifies
  SignedNow,      // a waiting grant was verified and saved now (the service printed its line)
  Waiting,        // this machine waits in the queue
  Unreachable,    // the queue could not be asked, or the grant not saved (a warning was logged)
};

// The org signing key of this machine, or none when `org_signing_key.json` does not exist.
dorv::Result<std::optional<SigningSeed>> load_signing_key(const std::filesystem::path& config_path);
void print_recovery_kit(const SigningSeed& seed);

Task<AnnounceOutcome> announce_operator(const std::filesystem::path& config_path, const Config& cfg);
Task<> lock_init(const std::filesystem::path& config_path, const Config& cfg, bool yes, bool revoke_old_tokens);
Task<> lock_off(const std::filesystem::path& config_path, const Config& cfg, bool yes);
Task<> lock_status(const std::filesystem::path& config_path, const Config& cfg, bool json);
Task<> approve(const std::filesystem::path& config_path, const Config& cfg, std::string device);
Task<> approve_all(const std::filesystem::path& config_path, const Config& cfg, bool yes);
Task<> operators(const std::filesystem::path& config_path, const Config& cfg);
Task<> forget_operator(const std::filesystem::path& config_path, const Config& cfg, std::string operator_key);
Task<> whoami(const std::filesystem::path& config_path);
// `label` absent means "operator".
Task<> sign_operator(const std::filesystem::path& config_path, std::string operator_key,
                     std::optional<std::string> label);
Task<> custodian_add(const std::filesystem::path& config_path, const Config& cfg, std::string operator_key,
                     std::optional<std::string> label, bool yes);
Task<> custodian_list(const std::filesystem::path& config_path, const Config& cfg);
Task<> custodian_remove(const std::filesystem::path& config_path, const Config& cfg, std::string operator_key);
Task<> custodian_recover(const std::filesystem::path& config_path, const Config& cfg);
Task<> recover(const std::filesystem::path& config_path, const Config& cfg, std::optional<std::string> secret,
               std::optional<std::string> check);
Task<> trust(const std::filesystem::path& config_path, std::string grant);

}  // namespace dorv_cli::org
