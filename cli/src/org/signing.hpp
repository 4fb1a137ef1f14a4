// What every `org` command shares around the org signing key: creating its file once, the public
// key text of a seed, the strict forms of keys and labels typed as text, the grant of this
// machine's own operator key, the recovery kit, and the questions asked on the console.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"
#include "org/commands.hpp"
#include "org/lock_off.hpp"

namespace dorv_cli::org {

// Writes a new `org_signing_key.json` holding `seed` (private to this user, created exclusively).
// Refuses when anything exists at that place; there is no replacing the org's root of trust.
dorv::Result<void> create_signing_key_file(const std::filesystem::path& config_path, const SigningSeed& seed);
// The exact text written: {"seed": "<43 chars>"} with two-space indentation, no final newline.
std::string stored_signing_key_text(const SigningSeed& seed);

// True for exactly 43 characters of A-Z, a-z, 0-9, "-" and "_".
bool is_b64url_key(std::string_view text);
// 1 to 80 characters, each an ASCII letter or digit, a blank, ".", "_", "@" or "-".
bool valid_grant_label(std::string_view label);

// A host name made into a usable grant label: every character outside the label rule becomes "-",
// cut to 80 characters; "operator" when nothing usable is left.
std::string grant_label_for_host(std::string_view host);

// The org public key of a seed as base64url text (43 characters).
std::string public_key_text(const SigningSeed& seed);
// base64url of the org key's signature over `text`.
std::string sign_b64(const SigningSeed& seed, std::string_view text);

// Signs this machine's operator key under its host name (made a usable label) and stores the grant.
dorv::Result<void> sign_own_operator_key(const std::filesystem::path& config_path, const SigningSeed& seed);

// ---- recovery kit

// The first two bytes of SHA-256 of the seed as four lower-case hexadecimal digits.
std::string kit_check_value(const SigningSeed& seed);
// The seed's base64url text in groups of four separated by blanks.
std::string kit_secret_text(const SigningSeed& seed);
// The whole printed kit, every line ending with a line feed.
std::string recovery_kit_text(const SigningSeed& seed);

// ---- console

// One line of input without its line end (at most 4096 bytes kept); none at the end of input.
dorv::Result<std::optional<std::string>> read_line(std::FILE* in);
// Only "y", "Y" or "yes" (surrounding white space removed) agree.
bool is_yes(std::string_view answer);
// Writes `question` to the error stream, reads one line and says whether it agreed.
dorv::Result<bool> confirm(const Console& console, std::string_view question);
void put(std::FILE* f, std::string_view text);
std::string_view trim_ascii(std::string_view s);

}  // namespace dorv_cli::org
