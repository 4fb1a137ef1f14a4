// The commands that hand the org signing key to another machine: sealing it to a custodian, the
// custodian list, and bringing the key back on a machine from its envelope or from the kit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"
#include "org/commands.hpp"
#include "org/lock_off.hpp"

namespace dorv_cli::org {

// The seed a recovery kit's secret stands for: all white space removed, strict base64url, 32 bytes.
dorv::Result<SigningSeed> parse_kit_secret(std::string_view secret);
// Compares a typed check value (trimmed, any ASCII case) with the seed's own.
dorv::Result<void> compare_kit_check(const SigningSeed& seed, std::string_view check);

boost::asio::awaitable<dorv::Result<void>> run_custodian_add(std::filesystem::path config_path, std::string relay_url,
                                                             std::string api_token, std::string operator_key,
                                                             std::optional<std::string> label, bool yes,
                                                             Console console);
boost::asio::awaitable<dorv::Result<void>> run_custodian_list(std::filesystem::path config_path,
                                                              std::string relay_url, std::string api_token,
                                                              Console console);
boost::asio::awaitable<dorv::Result<void>> run_custodian_remove(std::string relay_url, std::string api_token,
                                                                std::string operator_key, Console console);
boost::asio::awaitable<dorv::Result<void>> run_custodian_recover(std::filesystem::path config_path,
                                                                 std::string relay_url, std::string api_token,
                                                                 Console console);
boost::asio::awaitable<dorv::Result<void>> run_recover(std::filesystem::path config_path, std::string relay_url,
                                                       std::string api_token, std::optional<std::string> secret,
                                                       std::optional<std::string> check, Console console);

}  // namespace dorv_cli::org
