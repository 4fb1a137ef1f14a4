// This machine's operator key: an Ed25519 key pair whose 32-byte seed lives in `operator_key.json`
// beside the configuration file. Its public half in base64url is the machine's operator identity.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"

namespace dorv_session::opkey {

// A 32-byte Ed25519 seed that wipes itself when it goes away.
struct Seed {
  std::array<std::uint8_t, 32> bytes{};
  Seed() = default;
  Seed(const Seed&) = default;
  Seed& operator=(const Seed&) = default;
  ~Seed();
  // 32 bytes from the system random generator.
  static Seed random();
};

// `operator_key.json` in the configuration file's folder (bare name when the path has none).
std::filesystem::path key_path(const std::filesystem::path& config_path);

// The seed of this machine's operator key. A missing key file creates and stores a new key; a
// malformed one (bad JSON, `seed` missing or doubled, not strict base64url of 32 bytes) is replaced
// by a new key. A key file that exists but cannot be read is an error: replacing it would lose the
// key's grant and custody.
dorv::Result<Seed> load_or_create(const std::filesystem::path& config_path);

// The operator key text: the Ed25519 public key of the seed, base64url without padding (43 chars).
std::string public_key_b64(const Seed& seed);

// The key file's text as written: {"seed": "<43 chars>"} pretty-printed, no final newline.
std::string stored_key_text(const Seed& seed);
// Reads a key file's text; the reason when it is not a usable key.
dorv::Result<Seed> parse_stored_key(std::string_view text);

// Base64url without padding.
std::string b64url(const std::uint8_t* data, std::size_t len);

}  // namespace dorv_session::opkey
