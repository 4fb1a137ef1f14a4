// Built-in settings of the console program, each defined here once and used wherever it is needed.
#pragma once

#include <string_view>

#include "dorv/net/netconfig.hpp"

namespace dorv::main::settings {

// The relay service that `login` signs in to when neither --relay nor DORV_RELAY says otherwise.
inline constexpr std::string_view kRelayUrl = "https://relay.dorv.io";

// The device domain (a setting of the virtual network, defined with it).
using dorv_net::config::kDefaultDeviceDomain;

// Where the signed update metadata (root.json, timestamp.json, manifest.json) is served.
inline constexpr std::string_view kUpdateBaseUrl = "https://updates.dorv.io/v1";

// The update trust anchor: standard base64 of the fleet root's 32-byte Ed25519 public key.
// Release engineering replaces it with the public half of the key it signs releases with.
inline constexpr std::string_view kUpdateRootPubkey = "AVugXleO7j9bWyisHVsRxGT83BSt5dbm1m+wGFvmF+w=";

// The device agent's install script, shown in the `enroll-token` hint.
inline constexpr std::string_view kAgentInstallScriptUrl = "https://get.dorv.io/agent.sh";

// This program's own version.
inline constexpr std::string_view kVersion = DORV_VERSION;

}  // namespace dorv::main::settings
