/*
 * Seals the org signing seed to one recipient's Ed25519 operator key, and opens such an envelope
 * again with the matching operator seed. Both directions compute the same X25519 shared secret,
 * pass it through check_custody_shared_secret and derive key and nonce with custody_key_nonce. The
 * public keys must go in as ephemeral first, recipient second on both sides, or the derived keys
 * differ and decryption fails. Between the two, the envelope travels as JSON holding base64url
 * text.
 */
#include "org/custody.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/json.hpp"

namespace dorv_cli::org {

namespace pc = dorv_protocol::control;

namespace {

// Hashed first in both derivations, so changing it makes envelopes sealed before the change
// impossible to open.
constexpr std::string_view kDomain = "dorv-org-custody-v1";

// Zeroes a secret when it goes out of scope, whichever way the function is left.
template <class T>
struct Wiper {
  // A reference, so the secret must be declared before its Wiper: locals are destroyed in reverse
  // order and the bytes still exist when the destructor runs.
  T& v;
  ~Wiper() { sodium_memzero(v.data(), v.size() * sizeof(v[0])); }
};

// The two texts of CustodyEnvelope with their JSON mapping. envelope_text writes through it and
// open_envelope parses into it, so a renamed key here would break stored envelopes.
struct EnvelopeRecord {
  std::string epk;
  std::string ct;
  static constexpr std::string_view json_name = "CustodyEnvelope";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("epk", s.epk);
    f("ct", s.ct);
  }
};

// No length prefix is added. The two derivations still hash different input, because their labels
// already differ in the first letter and the other parts have fixed sizes.
void absorb(crypto_hash_sha256_state& st, std::string_view s) {
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(s.data()), s.size());
}
void absorb(crypto_hash_sha256_state& st, const Bytes32& b) { crypto_hash_sha256_update(&st, b.data(), b.size()); }

std::string b64(const std::uint8_t* p, std::size_t n) { return dorv_session::opkey::b64url(p, n); }

}  // namespace

CustodyKeyNonce::~CustodyKeyNonce() {
  sodium_memzero(key.data(), key.size());
  sodium_memzero(nonce.data(), nonce.size());
}

std::string envelope_text(const CustodyEnvelope& envelope) {
  return dorv::json::to_string(EnvelopeRecord{envelope.epk, envelope.ct});
}

// With an all-zero secret the key would depend on public values alone, and anyone knowing both
// public keys could compute it.
dorv::Result<void> check_custody_shared_secret(const Bytes32& shared) {
  if (sodium_is_zero(shared.data(), shared.size()))
    return dorv::Error("refusing a custody key exchange that contributed no entropy (low-order point)");
  return {};
}

// Two SHA-256 runs, of which only the key run takes in the shared secret. The nonce follows from
// public values; that works because each seal draws a new ephemeral pair and so encrypts once per
// key.
CustodyKeyNonce custody_key_nonce(const Bytes32& shared, const Bytes32& ephemeral_public,
                                  const Bytes32& recipient_public) {
  CustodyKeyNonce out;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  absorb(st, kDomain);
  absorb(st, "key");
  absorb(st, ephemeral_public);
  absorb(st, recipient_public);
  absorb(st, shared);
  crypto_hash_sha256_final(&st, out.key.data());
  // The state has absorbed the shared secret, so it is cleared before it is reused for the nonce.
  sodium_memzero(&st, sizeof st);

  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_init(&st);
  absorb(st, kDomain);
  absorb(st, "nonce");
  absorb(st, ephemeral_public);
  absorb(st, recipient_public);
  crypto_hash_sha256_final(&st, digest);
  // The first 12 of the 32 digest bytes become the nonce.
  std::copy(digest, digest + out.nonce.size(), out.nonce.begin());
  return out;
}

dorv::Result<std::string> seal_seed(const SigningSeed& seed, std::string_view recipient_key_text) {
  auto raw = pc::decode_b64url(recipient_key_text);
  if (!raw || raw->size() != 32) return dorv::Error("that is not a 32-byte operator key");
  Bytes32 recipient_ed{};
  std::copy(raw->begin(), raw->end(), recipient_ed.begin());
  if (!pc::is_point_encoding(recipient_ed))
    return dorv::Error("that operator key is not a valid Ed25519 key: not a point of the curve");
  Bytes32 recipient{};
  if (crypto_sign_ed25519_pk_to_curve25519(recipient.data(), recipient_ed.data()) != 0)
    return dorv::Error("that operator key is not a valid Ed25519 key: a point of small order");

  Bytes32 eph_secret{};
  Bytes32 shared{};
  // Armed before the random bytes are drawn, so each return below clears both buffers.
  Wiper<Bytes32> w1{eph_secret}, w2{shared};
  randombytes_buf(eph_secret.data(), eph_secret.size());
  Bytes32 epk{};
  crypto_scalarmult_base(epk.data(), eph_secret.data());
  // The result is checked below whatever the library's own verdict on it.
  [[maybe_unused]] const int scalarmult_rc = crypto_scalarmult(shared.data(), eph_secret.data(), recipient.data());
  DORV_TRY(check_custody_shared_secret(shared));
  const CustodyKeyNonce kn = custody_key_nonce(shared, epk, recipient);

  // 32 seed bytes and the 16-byte tag make 48 bytes, which base64url writes as 64 characters.
  std::array<std::uint8_t, 32 + crypto_aead_chacha20poly1305_ietf_ABYTES> ct{};
  unsigned long long ct_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &ct_len, seed.bytes.data(), seed.bytes.size(), nullptr, 0,
                                                nullptr, kn.nonce.data(), kn.key.data()) != 0 ||
      ct_len != ct.size())
    return dorv::Error("could not seal the org key");

  // Opens the fresh ciphertext again, so a bad seal is reported now and not when somebody needs
  // the seed. The decrypted copy is wiped by the SigningSeed destructor.
  SigningSeed check;
  unsigned long long pt_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(check.bytes.data(), &pt_len, nullptr, ct.data(), ct.size(), nullptr,
                                                0, kn.nonce.data(), kn.key.data()) != 0 ||
      pt_len != check.bytes.size() || sodium_memcmp(check.bytes.data(), seed.bytes.data(), 32) != 0)
    return dorv::Error("the sealed org key did not round-trip");

  return envelope_text(CustodyEnvelope{b64(epk.data(), epk.size()), b64(ct.data(), ct.size())});
}

dorv::Result<SigningSeed> open_envelope(std::string_view envelope, const dorv_session::opkey::Seed& own) {
  auto parsed = dorv::json::from_str<EnvelopeRecord>(envelope);
  if (!parsed.ok()) return std::move(parsed).error().context("the stored custody envelope is malformed");
  auto epk_raw = pc::decode_b64url(parsed->epk);
  if (!epk_raw || epk_raw->size() != 32) return dorv::Error("malformed custody envelope (ephemeral key)");
  auto ct = pc::decode_b64url(parsed->ct);
  if (!ct)
    return dorv::Error("not base64url without padding").context("malformed custody envelope (ciphertext)");
  Bytes32 epk{};
  std::copy(epk_raw->begin(), epk_raw->end(), epk.begin());

  // This machine's X25519 pair from its operator seed: SHA-512 of the seed, first half clamped.
  std::array<std::uint8_t, 64> h{};
  Bytes32 own_secret{};
  Bytes32 shared{};
  Wiper<std::array<std::uint8_t, 64>> w0{h};
  Wiper<Bytes32> w1{own_secret}, w2{shared};
  crypto_hash_sha512(h.data(), own.bytes.data(), own.bytes.size());
  std::copy(h.begin(), h.begin() + 32, own_secret.begin());
  // Clamping clears the low three bits and the top bit and sets the one below it: a last byte of
  // 0xFF becomes 0x3F, then 0x7F.
  own_secret[0] &= 0xF8;
  own_secret[31] &= 0x3F;
  own_secret[31] |= 0x40;
  Bytes32 own_public{};
  // Recomputed from the own seed because it enters the key hash: an envelope sealed to another
  // machine gives another key here and fails authentication.
  crypto_scalarmult_base(own_public.data(), own_secret.data());

  [[maybe_unused]] const int scalarmult_rc = crypto_scalarmult(shared.data(), own_secret.data(), epk.data());
  DORV_TRY(check_custody_shared_secret(shared));
  const CustodyKeyNonce kn = custody_key_nonce(shared, epk, own_public);

  // The subtraction below is unsigned, so a ciphertext shorter than the tag would wrap to a huge
  // vector size.
  if (ct->size() < crypto_aead_chacha20poly1305_ietf_ABYTES)
    return dorv::Error("this envelope is not for this machine's key (or it has been tampered with)");
  std::vector<std::uint8_t> pt(ct->size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long pt_len = 0;
  const bool opened = crypto_aead_chacha20poly1305_ietf_decrypt(pt.data(), &pt_len, nullptr, ct->data(), ct->size(),
                                                                nullptr, 0, kn.nonce.data(), kn.key.data()) == 0;
  if (!opened) return dorv::Error("this envelope is not for this machine's key (or it has been tampered with)");
  SigningSeed seed;
  // The size verdict is kept in a flag so that the plaintext is wiped before either return, even
  // when it has the wrong length.
  const bool fits = pt_len == seed.bytes.size();
  if (fits) std::copy(pt.begin(), pt.end(), seed.bytes.begin());
  if (!pt.empty()) sodium_memzero(pt.data(), pt.size());
  if (!fits) return dorv::Error("the envelope did not hold a 32-byte key");
  return seed;
}

}  // namespace dorv_cli::org
