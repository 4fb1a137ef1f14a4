// The device agent's side of the end-to-end handshake: a TLS 1.3 raw-public-key server that
// presents the device's own Ed25519 key, requires the operator's raw key and accepts only the one
// the operator announced, and insists on the application protocol "dorv/1". The handshake value it
// returns is driven with the same feed/take/derive calls as the operator's (its side is the server,
// so its channels seal with the agent->operator key and direction byte 1).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/turn/channel.hpp"
#include "dorv/turn/pinning.hpp"

namespace dorv_lab_agent {

struct E2eDeviceOptions {
  // The protocols the device selects from. Empty: the device negotiates none, standing in for an
  // agent that does not speak "dorv/1".
  std::vector<std::string> alpn{"dorv/1"};
};

// Starts the device side. `operator_key` is the operator's 32-byte Ed25519 key as announced in its
// first handshake message; a client presenting any other key is refused.
dorv::Result<dorv_turn::channel::E2eHandshake> start_e2e_device(
    std::shared_ptr<const dorv_turn::RawKeyIdentity> device_identity,
    std::span<const std::uint8_t, 32> operator_key, E2eDeviceOptions options = {});

}  // namespace dorv_lab_agent
