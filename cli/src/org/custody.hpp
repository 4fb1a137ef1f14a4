// Custody envelopes: the org seed sealed to one operator machine's key with an ephemeral X25519
// exchange and ChaCha20-Poly1305, so the relay that stores the envelope never sees the seed.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "dorv/common/error.hpp"
#include "org/commands.hpp"
#include "dorv/session/opkey.hpp"

namespace dorv_cli::org {

using Bytes32 = std::array<std::uint8_t, 32>;

// {"epk": 43 chars, "ct": 64 chars}, compact, in that order.
struct CustodyEnvelope {
  std::string epk;
  std::string ct;
};
std::string envelope_text(const CustodyEnvelope& envelope);

// Refuses an all-zero X25519 result (a low-order point contributed nothing).
dorv::Result<void> check_custody_shared_secret(const Bytes32& shared);

struct CustodyKeyNonce {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 12> nonce{};
  ~CustodyKeyNonce();
};
CustodyKeyNonce custody_key_nonce(const Bytes32& shared, const Bytes32& ephemeral_public,
                                  const Bytes32& recipient_public);

// Seals the seed to the operator key text of a recipient; the envelope's text.
dorv::Result<std::string> seal_seed(const SigningSeed& seed, std::string_view recipient_key_text);
// Opens an envelope's text with this machine's operator key seed.
dorv::Result<SigningSeed> open_envelope(std::string_view envelope, const dorv_session::opkey::Seed& own);

}  // namespace dorv_cli::org
