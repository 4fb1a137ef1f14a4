// `org lock off`: the org signing key signs the retirement of itself, after the operator has read
// what that means and typed the key's fingerprint, and the relay hands the signed retirement on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_cli::org {

// Where the command talks to the operator.
struct Console {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  std::FILE* in = stdin;
};

inline constexpr std::string_view kNoSigningKeyForUnlock =
    "this machine does not hold the org signing key, and only that key can retire the lock. Run this "
    "where `dorv org lock init` ran, or restore it with `dorv org recover` first.";
inline constexpr std::string_view kWrongFingerprint =
    "that is not the fingerprint of the key in force \u2014 aborted, the lock is still on";

// What is printed before the question, for the key with this fingerprint.
std::string lock_off_explanation(std::string_view fingerprint);
// What is printed once the relay took the retirement.
std::string lock_off_done_text(std::uint64_t reached);

// The whole command. Deletes nothing locally; the seed is wiped on every path.
boost::asio::awaitable<dorv::Result<void>> run_lock_off(std::filesystem::path config_path, std::string relay_url,
                                                        std::string api_token, bool yes, Console console);

}  // namespace dorv_cli::org
