// `org lock init` and `org approve`: minting the org key and adopting the fleet, and signing the
// devices that arrived without the org's signature. Every device key is checked against this
// machine's own pin before the org's name goes on it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/account.hpp"
#include "api/devices.hpp"
#include "dorv/common/error.hpp"
#include "org/commands.hpp"
#include "org/lock_off.hpp"

namespace dorv_cli::org {

enum class PinState { PinnedEqual, NotPinned };
dorv::Result<PinState> check_relay_key_against_pin(const std::filesystem::path& config_path,
                                                   std::string_view relay_url, std::string_view device_id,
                                                   std::string_view offered_key);

template <class It>
It next_not_revoked(It it, It end) {
  while (it != end && it->status == "revoked") ++it;
  return it;
}
bool token_usable(const api::EnrollTokenSummary& token, std::int64_t now_ms);
template <class It>
It next_usable_token(It it, It end, std::int64_t now_ms) {
  while (it != end && !token_usable(*it, now_ms)) ++it;
  return it;
}

// Which of the two commands the device rows are shown for (their notes differ in one line).
enum class RowsFor { LockInit, ApproveAll };
// The rows and their notes for the devices about to be signed; fails on a pin that differs.
dorv::Result<std::string> device_rows(const std::filesystem::path& config_path, std::string_view relay_url,
                                      const std::vector<api::DeviceSummary>& devices, RowsFor which);

boost::asio::awaitable<dorv::Result<void>> run_lock_init(std::filesystem::path config_path, Config cfg, bool yes,
                                                         bool revoke_old_tokens, Console console);
boost::asio::awaitable<dorv::Result<void>> run_approve(std::filesystem::path config_path, Config cfg,
                                                       std::string device, Console console);
boost::asio::awaitable<dorv::Result<void>> run_approve_all(std::filesystem::path config_path, Config cfg, bool yes,
                                                           Console console);

}  // namespace dorv_cli::org
