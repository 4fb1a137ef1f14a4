// How operator machines come to hold a grant of the org key: announcing this machine in the org's
// queue and picking up a grant left there, the admin's work through the queue, and the token an
// admin signs out of band for `org trust`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"
#include "org/commands.hpp"
#include "org/lock_off.hpp"
#include "org/trust_names.hpp"

namespace dorv_cli::org {

// The token of `org sign-operator`: base64url of {"orgKey","label","sig"} as compact JSON.
struct GrantBlob {
  std::string org_key;
  std::string label;
  std::string sig;
  bool operator==(const GrantBlob&) const = default;
};
std::string encode_grant_blob(const GrantBlob& blob);
// Trims, decodes and parses a token; the texts `org trust` reports for a bad one.
dorv::Result<GrantBlob> decode_grant_blob(std::string_view token);

// The next queue entry, from `it` on, that carries no grant signature.
template <class It>
It next_unsigned_operator(It it, It end) {
  while (it != end && it->grant_sig.has_value()) ++it;
  return it;
}

boost::asio::awaitable<AnnounceOutcome> announce(std::filesystem::path config_path, std::string relay_url,
                                                 std::string api_token, Console console);

dorv::Result<void> run_whoami(const std::filesystem::path& config_path, const Console& console);
dorv::Result<void> run_sign_operator(const std::filesystem::path& config_path, std::string_view operator_key,
                                     std::optional<std::string> label, const Console& console);
dorv::Result<void> run_trust(const std::filesystem::path& config_path, std::string_view grant,
                             const Console& console);
boost::asio::awaitable<dorv::Result<void>> run_operators(std::filesystem::path config_path, std::string relay_url,
                                                         std::string api_token, Console console);
boost::asio::awaitable<dorv::Result<void>> run_forget_operator(std::string relay_url, std::string api_token,
                                                               std::string operator_key, Console console);

}  // namespace dorv_cli::org
