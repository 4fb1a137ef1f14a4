/*
 * Finds, reads and decodes the stored org signing seed. load_signing_key reads the file beside the
 * configuration, and parse_signing_key turns its JSON into a SigningSeed of exactly 32 bytes. The
 * file text, the parsed string and the decoded bytes are each wiped after use, leaving the seed
 * object as the holder.
 */
#include "org/signing_key.hpp"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/json.hpp"
#include "org/trust_names.hpp"
#include "dorv/session/files.hpp"

namespace dorv_cli::org {

// Callers rely on this for early returns: a seed in an optional or a result is zeroed when its
// holder is destroyed.
SigningSeed::~SigningSeed() { sodium_memzero(bytes.data(), bytes.size()); }

namespace {

// 65536 bytes, passed as the size limit when the key file is read.
constexpr std::size_t kMaxKeyFile = 64 * 1024;

struct StoredSigningKey {
  std::string seed;
  static constexpr std::string_view json_name = "StoredSigningKey";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f.secret("seed", s.seed);
  }
};

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
}

}  // namespace

std::filesystem::path signing_key_path(const std::filesystem::path& config_path) {
  return config_sibling(config_path, "org_signing_key.json");
}

dorv::Result<std::vector<std::uint8_t>> decode_key_b64url(std::string_view text) {
  auto raw = dorv_protocol::control::decode_b64url(text);
  if (!raw) return dorv::Error("not base64url without padding");
  return std::move(*raw);
}

dorv::Result<SigningSeed> parse_signing_key(std::string_view text) {
  auto parsed = dorv::json::from_str<StoredSigningKey>(text);
  if (!parsed.ok()) return std::move(parsed).error().context("parsing the org signing key file");
  auto raw = decode_key_b64url(parsed->seed);
  wipe(parsed->seed);
  SigningSeed seed;
  // Decoding and length are judged together, and the decoded bytes are wiped before the error
  // return, so a seed of the wrong length is cleared too.
  const bool fits = raw.ok() && raw->size() == seed.bytes.size();
  if (fits) std::copy(raw->begin(), raw->end(), seed.bytes.begin());
  if (raw.ok()) sodium_memzero(raw->data(), raw->size());
  if (!fits) return dorv::Error("the org signing key file does not hold a 32-byte seed");
  return seed;
}

dorv::Result<std::optional<SigningSeed>> load_signing_key(const std::filesystem::path& config_path) {
  const auto path = signing_key_path(config_path);
  auto text = dorv_session::util::read_text_file(path, kMaxKeyFile);
  if (!text.ok()) {
    // A missing file means this machine does not hold the key; anything else is a failure.
    std::error_code ec;
    // The link itself is examined, so a link to a missing target is reported as a failure and not
    // as "no key". Absence may show as a file type or as an error code, and both are accepted.
    const auto st = std::filesystem::symlink_status(path, ec);
    if ((!ec && st.type() == std::filesystem::file_type::not_found) ||
        ec == std::errc::no_such_file_or_directory)
      return std::optional<SigningSeed>();
    return std::move(text).error().context("reading the org signing key");
  }
  auto seed = parse_signing_key(*text);
  // Wiped before the parse result is looked at, so a malformed file's text is cleared as well.
  wipe(*text);
  if (!seed.ok()) return std::move(seed).error();
  return std::optional<SigningSeed>(std::move(*seed));
}

}  // namespace dorv_cli::org
