// Key texts, signature checks, digests and the check of a downloaded release file.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/update/formats.hpp"
#include "dorv/update/verify_error.hpp"

namespace dorv_update {

using PublicKey = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;

// A base64 Ed25519 public key (white space around it allowed): B64 when it is not base64,
// BadLength when it is not 32 bytes or not a valid point.
Verified<PublicKey> parse_pubkey(std::string_view text);
// The trust anchor: a list holding the one key of `text`.
Verified<std::vector<PublicKey>> parse_root_keys(std::string_view text);

// True only for a 64-byte base64 signature that verifies strictly (canonical S, no small-order R
// or key) over exactly `message`.
bool verify_sig(const PublicKey& key, std::string_view message, std::string_view sig_text);
bool verify_with_pubkey(std::string_view pubkey_text, std::string_view message, std::string_view sig_text);

std::string hex_lower(const Digest& digest);
std::string sha256_hex(std::string_view bytes);
std::string blake3_hex(std::string_view bytes);
// Digest texts from metadata are compared ignoring the case of ASCII letters.
bool digest_text_equal(std::string_view a, std::string_view b);

// The whole downloaded file against its signed record: BLAKE3, then SHA-256 when the record has
// one, then a signature by one of `release_keys` (tried in order). Any failure: BadArtifact.
Check verify_artifact(const Artifact& artifact, std::string_view bytes, const std::vector<std::string>& release_keys);

}  // namespace dorv_update
