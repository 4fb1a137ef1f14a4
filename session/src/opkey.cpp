/*
 * Loads the 32-byte Ed25519 seed that is this machine's operator key from a JSON file, or creates
 * and stores a new one. load_or_create drives the rest: parse_stored_key checks the text,
 * keep_damaged moves a malformed file away, and stored_key_text renders a fresh seed for writing.
 * A file that cannot be read is an error, while one that reads but does not parse is replaced.
 * Seeds wipe their bytes on destruction, and WipeString does the same for text that carried one.
 */
#include "dorv/session/opkey.hpp"

#include <sodium.h>


#include "dorv/session/config.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/log.hpp"
#include "dorv/platform/small_file.hpp"
#include "dorv/session/files.hpp"
#include "dorv/common/text.hpp"

namespace dorv_session::opkey {

namespace {

constexpr std::string_view kTarget = "dorv_session::opkey";
constexpr std::size_t kMaxKeyFile = 64 * 1024;

struct StoredKey {
  std::string seed;
  static constexpr std::string_view json_name = "StoredKey";
  template <class F, class S>
  static void json_fields(F& f, S& s) {
    f.secret("seed", s.seed);
  }
};

// Wipes a text that held a seed.
struct WipeString {
  // Only a reference, so the guard must be declared after its string to run before that string is
  // freed. Growing the string in between could leave a copy in the old buffer.
  std::string& s;
  ~WipeString() {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
  }
};

// Moves a damaged key file aside under the first free name "<file>.damaged", "<file>.damaged-2", ...
// so the grant and custody tied to the key it held can still be recovered by hand.
dorv::Result<std::filesystem::path> keep_damaged(const std::filesystem::path& path) {
  // With ".damaged" and ".damaged-2" taken, n = 3 yields ".damaged-3". After 100 taken names the
  // file stays where it is and the caller gets an error.
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path aside = path;
    aside += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as taken, and so does a name
    // whose status cannot be determined.
    if (std::filesystem::symlink_status(aside, ec).type() != std::filesystem::file_type::not_found) continue;
    std::filesystem::rename(path, aside, ec);
    if (ec) return dorv::os_error(ec.value()).context("moving the damaged operator key " + path.string() + " aside");
    return aside;
  }
  return dorv::Error("moving the damaged operator key " + path.string() +
                     " aside: too many damaged copies beside it; remove old ones");
}

}  // namespace

// sodium_memzero is not optimised away, as a plain memset on a dying object could be.
Seed::~Seed() { sodium_memzero(bytes.data(), bytes.size()); }

Seed Seed::random() {
  Seed s;
  randombytes_buf(s.bytes.data(), s.bytes.size());
  return s;
}

std::filesystem::path key_path(const std::filesystem::path& config_path) {
  return dorv_session::config::state_file(config_path, "operator_key.json");
}

// The length from libsodium includes the NUL: 32 bytes need 44, and the returned string has 43
// characters.
std::string b64url(const std::uint8_t* data, std::size_t len) {
  std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// The returned text still contains the seed, so the caller has to wipe it, as load_or_create does.
std::string stored_key_text(const Seed& seed) {
  StoredKey k{b64url(seed.bytes.data(), seed.bytes.size())};
  WipeString wipe{k.seed};
  return dorv::json::to_string_pretty(k);
}

// Any error from here makes load_or_create set the file aside and issue a new key, so a stricter
// check can cost a machine its operator key.
dorv::Result<Seed> parse_stored_key(std::string_view text) {
  if (text.size() > kMaxKeyFile) return dorv::Error("the key file is too large");
  if (!dorv::text::is_valid_utf8(text)) return dorv::Error("the key file is not UTF-8");
  auto parsed = dorv::json::from_str<StoredKey>(text);
  if (!parsed.ok()) return std::move(parsed).error();
  WipeString wipe{parsed->seed};
  auto raw = dorv_protocol::control::decode_b64url(parsed->seed);
  if (!raw) return dorv::Error("the seed is not base64url without padding");
  Seed s;
  // The result is kept in a flag so that the decoded bytes are wiped on both paths, before a wrong
  // size is reported.
  const bool right_size = raw->size() == s.bytes.size();
  if (right_size) std::copy(raw->begin(), raw->end(), s.bytes.begin());
  sodium_memzero(raw->data(), raw->size());
  if (!right_size) return dorv::Error("the seed is not 32 bytes");
  return s;
}

dorv::Result<Seed> load_or_create(const std::filesystem::path& config_path) {
  const auto path = key_path(config_path);
  // A file far too long for a key reads as one that is too long, hence damaged.
  auto read = dorv::platform::read_secret_file(path, kMaxKeyFile);
  // Failing to read is no proof of damage. Returning here keeps a permission problem from
  // replacing a good key.
  if (!read.ok())
    return std::move(read).error().context("reading the operator key at " + path.string() +
                                           " (it was left as it is; fix its access and retry)");
  if (*read) {
    std::string& text = **read;
    WipeString wipe{text};
    auto seed = parse_stored_key(text);
    if (seed.ok()) return seed;
    // The move has to succeed before a new key is written to the same path, or the write would
    // destroy the damaged file.
    DORV_TRY_AS(const auto aside, keep_damaged(path));
    DORV_LOG_WARN(kTarget,
                  "the operator key file {} is damaged ({}); it was kept as {} and this machine has a NEW operator "
                  "key, so its org grant no longer applies — run `dorv org sync` to be signed in again",
                  path.string(), seed.error().message(), aside.string());
  }

  Seed seed = Seed::random();
  const auto folder = dorv_session::config::state_folder(config_path);
  // An empty folder or "." is the current directory, which needs no creating.
  if (!folder.empty() && folder != ".") {
    auto made = dorv_session::util::create_folders(folder);
    if (!made.ok()) return std::move(made).error().context("creating " + folder.string());
  }
  std::string out = stored_key_text(seed);
  WipeString wipe_out{out};
  // The new seed is handed out only once it is stored; on failure the caller gets the error, and
  // session_context then picks an ephemeral seed.
  auto written = dorv_session::config::write_private_file(path, out);
  if (!written.ok())
    return std::move(written).error().context("writing the operator key to " + path.string());
  return seed;
}

// The expanded secret key contains the seed, so it is wiped as soon as the public half exists.
std::string public_key_b64(const Seed& seed) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.bytes.data());
  sodium_memzero(sk, sizeof sk);
  return b64url(pk, sizeof pk);
}

}  // namespace dorv_session::opkey
