/*
 * Checks Ed25519 signatures and file digests for update metadata and artifacts. Keys and
 * signatures arrive as base64 text and go through decode_base64 before libsodium sees them;
 * digests are computed as lower-case hex and compared as text. Parsing a key reports why it
 * failed, while the signature checks reduce all failures to false. verify_artifact joins the two
 * halves: digests first, then a search for one release key that fits.
 */
#include "dorv/update/keys.hpp"

#include <blake3.h>
#include <sodium.h>

namespace dorv_update {

namespace {

// The static runs sodium_init once, even with several threads. It returns 0 on the first start and
// 1 if the library was already started, so both count as ready.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Verified<PublicKey> parse_pubkey(std::string_view text) {
  auto bytes = decode_base64(text);
  if (!bytes) return VerifyError::b64(bytes.error().message());
  if (bytes->size() != 32 || !sodium_ready()) return VerifyError::bad_length();
  PublicKey key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>((*bytes)[i]);
  // Refuses encodings that are not canonical, not on the curve, of small order or outside the main
  // subgroup. The caller sees the same error as for a wrong length.
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return VerifyError::bad_length();
  return key;
}

Verified<std::vector<PublicKey>> parse_root_keys(std::string_view text) {
  auto key = parse_pubkey(text);
  if (!key) return key.error();
  return std::vector<PublicKey>{*key};
}

bool verify_sig(const PublicKey& key, std::string_view message, std::string_view sig_text) {
  auto sig = decode_base64(sig_text);
  // The verifier reads a fixed 64 bytes through a bare pointer, so the length must be settled
  // first.
  if (!sig || sig->size() != crypto_sign_BYTES || !sodium_ready()) return false;
  // libsodium's verifier is the strict one: it refuses a non-canonical S and small-order R or key,
  // and compares R with [S]B - [k]A.
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

bool verify_with_pubkey(std::string_view pubkey_text, std::string_view message, std::string_view sig_text) {
  auto key = parse_pubkey(pubkey_text);
  // An unreadable key is just a failed match, which lets verify_artifact go on to the next key.
  if (!key) return false;
  return verify_sig(*key, message, sig_text);
}

std::string hex_lower(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // The high half comes first, so 0x4f becomes "4f".
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Digest d{};
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_lower(d);
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  Digest d{};
  blake3_hasher_finalize(&hasher, d.data(), d.size());
  return hex_lower(d);
}

bool digest_text_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

Check verify_artifact(const Artifact& artifact, std::string_view bytes, const std::vector<std::string>& release_keys) {
  if (!digest_text_equal(blake3_hex(bytes), artifact.blake3)) return VerifyError::bad_artifact();
  // An absent sha256 is skipped, but a present empty one fails because its length is not 64. With
  // no release keys the loop below finds no match and the artifact is refused.
  if (artifact.sha256 && !digest_text_equal(sha256_hex(bytes), *artifact.sha256)) return VerifyError::bad_artifact();
  for (const std::string& key : release_keys)
    if (verify_with_pubkey(key, bytes, artifact.sig)) return Passed{};
  return VerifyError::bad_artifact();
}

}  // namespace dorv_update
