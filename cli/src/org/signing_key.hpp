// The org signing key of this machine: the Ed25519 seed in `org_signing_key.json` beside the
// configuration file, and the strict base64url reading used for keys and seeds given as text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"
#include "org/commands.hpp"

namespace dorv_cli::org {

// `org_signing_key.json` in the configuration file's folder (the bare name when it has none).
std::filesystem::path signing_key_path(const std::filesystem::path& config_path);

// Base64url without padding; refuses "=" and a last character whose unused bits are not zero.
// The length is the caller's to check.
dorv::Result<std::vector<std::uint8_t>> decode_key_b64url(std::string_view text);

// The stored seed as read from the file's text (other members ignored).
dorv::Result<SigningSeed> parse_signing_key(std::string_view text);

// Declared with the command handlers: the seed, or none when the file does not exist.
// dorv::Result<std::optional<SigningSeed>> load_signing_key(const std::filesystem::path& config_path);

}  // namespace dorv_cli::org
