// The org trust files of this machine: `org_key.pub` (the org's public key) and
// `operator_grant.json` (the org's signature over this machine's operator key), the org lock state
// the relay reports with its key retirements, and the reader of the org's operator queue.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/error.hpp"

namespace dorv_session::org {

using dorv_protocol::control::OperatorGrant;
using dorv_protocol::control::VerifyingKey;

// `name` in the configuration file's folder (the bare name when the path has no folder part).
std::filesystem::path config_sibling(const std::filesystem::path& config_path, std::string_view name);
std::filesystem::path org_key_path(const std::filesystem::path& config_path);
std::filesystem::path operator_grant_path(const std::filesystem::path& config_path);

struct OrgTrust {
  std::optional<VerifyingKey> org_key;  // absent: no org key pinned here
  std::optional<OperatorGrant> grant;   // absent: no grant received yet
};

// Decodes one org key text (not trimmed): strict base64url, 32 bytes, a curve point.
dorv::Result<VerifyingKey> parse_org_key(std::string_view text);

// Reads both files. Missing files are absences; a file that exists but cannot be read or parsed is
// an error ("reading the org key file", "reading the operator grant file", "parsing the operator
// grant file", or the org key's own error).
dorv::Result<OrgTrust> load_org_trust(const std::filesystem::path& config_path);

// Validates `key_text` and writes it with a final line feed to `org_key.pub`.
dorv::Result<void> write_org_key_file(const std::filesystem::path& config_path, std::string_view key_text);
// Writes `operator_grant.json` ("label", "sig"; two-space indentation, no final line feed).
dorv::Result<void> write_operator_grant(const std::filesystem::path& config_path, const OperatorGrant& grant);
std::string operator_grant_text(const OperatorGrant& grant);

// The short name of an org key in messages: its first 16 characters (all of a shorter text).
std::string fingerprint(std::string_view key_text);

// Deletes `org_key.pub`, then `operator_grant.json`; a missing file is skipped, any other failure
// stops with "removing {path}".
dorv::Result<void> remove_org_trust_files(const std::filesystem::path& config_path);

// One entry of the org's operator queue.
struct OrgOperator {
  std::string operator_key;
  std::string label;
  std::optional<std::string> grant_label;
  std::optional<std::string> grant_sig;
  // The grant an admin signed for this entry, when it carries one.
  std::optional<OperatorGrant> grant() const;
};
// Reads the list-operators reply {"operators": [...]}.
dorv::Result<std::vector<OrgOperator>> deserialize_operator_list(std::string_view body);

// One retired org key with the retirement signed by that key.
struct Retirement {
  std::string org_key;
  std::string unlock_sig;
};
// The relay's answer to GET /api/org/lock.
struct OrgLockState {
  std::optional<std::string> org_key;  // the key in force; absent when the org is not locked
  std::vector<Retirement> retirements;
};
dorv::Result<OrgLockState> parse_org_lock_state(std::string_view body);

}  // namespace dorv_session::org
