/*
 * Checks that a device or an operator is vouched for by an org key, and builds the exact texts
 * those signatures cover. A verifier applies the field rules, decodes keys and signatures from
 * base64url, rebuilds the signed text and passes it to libsodium; the first failure comes back as
 * a VouchError. Changing a prefix or field order in a message builder invalidates signatures made
 * over the old text. Key decoding has its own curve arithmetic, used for nothing else here.
 */
#include "dorv/protocol/control/signed.hpp"

#include <sodium.h>

#include <cstring>

namespace dorv_protocol::control {

// ---------------------------------------------------------------------------------------------
// VouchError

std::string VouchError::message() const {
  struct Visitor {
    std::string operator()(const MalformedField& e) const {
      // The decoders also return MalformedField for a wrong byte length or a key that is no curve
      // point, so a 31-byte enrollment key still reads "malformed enrollment key: expected
      // base64url".
      return "malformed " + e.label + ": expected base64url";
    }
    std::string operator()(const EnrollmentNotSigned&) const {
      return "the org signature over the enrollment key does not verify";
    }
    std::string operator()(const NotBound&) const {
      return "the enrollment key did not bind this device id and key";
    }
    std::string operator()(const OperatorNotSigned&) const {
      return "the org signature over the operator key does not verify";
    }
    std::string operator()(const NotAdopted&) const {
      return "the org did not adopt this device id and key";
    }
    std::string operator()(const UnlockNotSigned&) const {
      return "the unlock is not signed by the org key it would retire";
    }
    std::string operator()(const DisallowedCharacter& e) const {
      return e.label + " contains a character that is not allowed here";
    }
  };
  return std::visit(Visitor{}, value);
}

std::string to_string(const VouchError& e) { return e.message(); }

// ---------------------------------------------------------------------------------------------
// Signed texts

namespace {

// Puts '|' only between fields: adopt_message("a", "b") gives "dorv-org-adopt-v1:a|b". Fields are
// neither checked nor escaped, so callers must keep '|' out of them; otherwise ("a|b", "c") and
// ("a", "b|c") would share one text and one signature would cover both.
std::string join(std::string_view prefix, std::initializer_list<std::string_view> fields) {
  std::string out(prefix);
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += '|';
    first = false;
    out.append(f);
  }
  return out;
}

}  // namespace

// Each purpose has its own prefix, so a signature over one kind of text does not verify as another
// kind. Keys are signed in their text form, not as decoded bytes.
std::string adopt_message(std::string_view device_id, std::string_view device_key) {
  return join("dorv-org-adopt-v1:", {device_id, device_key});
}

std::string enroll_message(std::string_view enroll_pub) {
  return join("dorv-org-enroll-v1:", {enroll_pub});
}

std::string bind_message(std::string_view enroll_pub, std::string_view device_id,
                         std::string_view device_key) {
  return join("dorv-org-bind-v1:", {enroll_pub, device_id, device_key});
}

std::string unlock_message(std::string_view org_key) {
  return join("dorv-org-unlock-v1:", {org_key});
}

std::string operator_grant_message(std::string_view operator_key, std::string_view label) {
  return join("dorv-org-operator-v1:", {operator_key, label});
}

// An absent org key leaves its field empty but keeps the separator: nonce "n" gives
// "dorv-org-status-v1:n|". An absent key and an empty one share that text.
std::string status_message(std::string_view nonce, std::optional<std::string_view> org_key) {
  return join("dorv-org-status-v1:", {nonce, org_key.value_or(std::string_view{})});
}

// ---------------------------------------------------------------------------------------------
// Field rules

bool is_valid_label(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  // Decodes one UTF-8 character per round: the lead byte gives the length and top bits, each
  // continuation byte adds six more. C2 85 starts as 0x02 and becomes (2 << 6) | 5 = 0x85, a
  // control character refused below.
  while (i < n) {
    const unsigned char c = s[i];
    std::uint32_t cp;
    size_t len;
    if (c < 0x80) {
      cp = c;
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      len = 4;
    } else {
      return false;  // continuation byte, overlong lead or beyond U+10FFFF
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Cases the lead byte alone cannot rule out: E0 80 80 is an overlong zero, ED A0 80 is the
    // surrogate U+D800, and F4 90 80 80 is U+110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    // '|' is refused because join uses it as separator; the two ranges are the control characters,
    // line breaks and tabs included.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '|') return false;
    i += len;
  }
  return true;
}

namespace {

// The 6-bit value of a base64url character, or -1.
int b64url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

bool is_b64url_token(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text)
    if (b64url_value(static_cast<unsigned char>(c)) < 0) return false;
  return true;
}

std::optional<std::vector<std::uint8_t>> decode_b64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = b64url_value(static_cast<unsigned char>(ch));
    if (v < 0) return std::nullopt;
    // Before each character 0, 2, 4 or 6 bits are pending, so at most 12 are pending after it, and
    // the 16-bit mask drops only bits already written out.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFu;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  // At most four bits are left over here; they must all be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  // Each byte string thus has a single accepted text: "AQ" gives the byte 1, while "AR" leaves a 1
  // in the four spare bits and is refused.
  return out;
}

// ---------------------------------------------------------------------------------------------
// Point decoding. libsodium has no call that only decompresses: its point checks also refuse
// small-order and mixed-order points, which are still valid encodings. So the field arithmetic
// for the decompression test lives here, in radix 2^51.

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMask51 = (std::uint64_t{1} << 51) - 1;

// A number mod 2^255 - 19, as the sum of v[i] * 2^(51 * i). One number can have several limb
// patterns, so compare with fe_equal, not limb by limb.
struct Fe {
  std::uint64_t v[5];
};

Fe fe_small(std::uint64_t x) { return Fe{{x, 0, 0, 0, 0}}; }

// Reads 255 bits little-endian (the top bit of byte 31 is ignored).
Fe fe_from_bytes(const std::uint8_t* s) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    std::uint64_t x = 0;
    for (int k = 7; k >= 0; --k) x = (x << 8) | s[i * 8 + k];
    w[i] = x;
  }
  // The limbs start at bits 0, 51, 102, 153 and 204, so the middle ones straddle two words: limb 2
  // starts at 102 = 64 + 38 and takes the upper 26 bits of w[1] and the lower 25 of w[2].
  return Fe{{w[0] & kMask51, ((w[0] >> 51) | (w[1] << 13)) & kMask51,
             ((w[1] >> 38) | (w[2] << 26)) & kMask51, ((w[2] >> 25) | (w[3] << 39)) & kMask51,
             (w[3] >> 12) & kMask51}};
}

// Moves each limb's excess over 51 bits into the next. The top excess has weight 2^255, which is
// 19 mod p, so it returns to limb 0 times 19; that may overfill limb 0, hence a second round. The
// value can still be p or more, which fe_canonical settles.
void fe_carry(Fe& a) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      a.v[i + 1] += a.v[i] >> 51;
      a.v[i] &= kMask51;
    }
    a.v[0] += 19 * (a.v[4] >> 51);
    a.v[4] &= kMask51;
  }
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  fe_carry(r);
  return r;
}

// a - b, with 2p added first so no limb goes below zero (inputs are carried: limbs < 2^52).
Fe fe_sub(const Fe& a, const Fe& b) {
  Fe r;
  // In limbs p is 2^51 - 19 followed by four times 2^51 - 1; doubled, that gives these constants,
  // and adding 2p leaves the result mod p unchanged.
  r.v[0] = a.v[0] + ((std::uint64_t{1} << 52) - 38) - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + ((std::uint64_t{1} << 52) - 2) - b.v[i];
  fe_carry(r);
  return r;
}

Fe fe_mul(const Fe& a, const Fe& b) {
  // A product of limbs i and j with i + j >= 5 carries an extra factor 2^255, so it wraps to
  // column i + j - 5 times 19: a.v[1] * b.v[4] lands in r[0]. The scaled limbs fit 64 bits because
  // carried limbs stay below 2^52.
  const std::uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 r[5];
  r[0] = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 +
         (u128)a.v[4] * b1;
  r[1] = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 +
         (u128)a.v[4] * b2;
  r[2] = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b4 +
         (u128)a.v[4] * b3;
  r[3] = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] +
         (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
  r[4] = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] +
         (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  for (int i = 0; i < 4; ++i) {
    r[i + 1] += r[i] >> 51;
    r[i] &= kMask51;
  }
  Fe out;
  for (int i = 0; i < 5; ++i) out.v[i] = static_cast<std::uint64_t>(r[i] & kMask51);
  out.v[0] += 19 * static_cast<std::uint64_t>(r[4] >> 51);
  fe_carry(out);
  return out;
}

// Fully reduced limbs (the value below p).
Fe fe_canonical(Fe a) {
  bool carried = true;
  while (carried) {
    fe_carry(a);
    carried = false;
    for (auto limb : a.v) carried = carried || limb > kMask51;
  }
  // With no limb over 51 bits, the value reaches p only if the upper four are full and limb 0 is
  // at least 2^51 - 19. One subtraction then suffices: p becomes 0, p + 5 becomes 5.
  bool ge_p = a.v[0] >= kMask51 - 18;
  for (int i = 1; i < 5; ++i) ge_p = ge_p && a.v[i] == kMask51;
  if (ge_p) {
    a.v[0] -= kMask51 - 18;
    for (int i = 1; i < 5; ++i) a.v[i] = 0;
  }
  return a;
}

bool fe_equal(const Fe& a, const Fe& b) {
  const Fe x = fe_canonical(a), y = fe_canonical(b);
  for (int i = 0; i < 5; ++i)
    if (x.v[i] != y.v[i]) return false;
  return true;
}

bool fe_is_zero(const Fe& a) { return fe_equal(a, fe_small(0)); }

// a raised to the little-endian 256-bit exponent e.
Fe fe_pow(const Fe& a, const std::uint8_t (&e)[32]) {
  // Square and multiply from the top bit down: for e = 5, binary 101, r goes 1, a, a^2, a^4 * a.
  // Leading zero bits only square 1.
  Fe r = fe_small(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = fe_mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = fe_mul(r, a);
  }
  return r;
}

// p - 2 and (p - 1) / 2 for p = 2^255 - 19, little-endian.
constexpr std::uint8_t kPMinus2[32] = {
    0xeb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
constexpr std::uint8_t kHalfPMinus1[32] = {
    0xf6, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f};

// The curve constant d = -121665 / 121666.
const Fe& curve_d() {
  // Raising to p - 2 inverts by Fermat's little theorem, which makes this a division by 121666.
  // The static is computed once, on first use.
  static const Fe d =
      fe_mul(fe_sub(fe_small(0), fe_small(121665)), fe_pow(fe_small(121666), kPMinus2));
  return d;
}

// Euler's criterion for a non-zero a: true when a is a square.
bool fe_is_square(const Fe& a) { return fe_equal(fe_pow(a, kHalfPMinus1), fe_small(1)); }

}  // namespace

bool is_point_encoding(const std::array<std::uint8_t, 32>& s) {
  // y must be below p (y >= p only for 0x7f ff .. ff ed and above, sign bit aside).
  bool y_ge_p = (s[31] & 0x7f) == 0x7f && s[0] >= 0xed;
  // p is ed, thirty ff, 7f in byte order, so bytes 1 to 30 must all be ff too. Without this test
  // the 19 values from p up would be second spellings of 0 to 18.
  for (int i = 1; i < 31 && y_ge_p; ++i) y_ge_p = s[i] == 0xff;
  if (y_ge_p) return false;
  const bool sign = (s[31] & 0x80) != 0;
  const Fe y = fe_from_bytes(s.data());
  const Fe yy = fe_mul(y, y);
  const Fe u = fe_sub(yy, fe_small(1));                     // y^2 - 1
  const Fe v = fe_add(fe_mul(curve_d(), yy), fe_small(1));  // d y^2 + 1, never zero
  // x^2 = u / v: with u = 0 the only root is x = 0, which has no negative form.
  if (fe_is_zero(u)) return !sign;
  // u / v is a square exactly when u and v are both squares or both non-squares, which saves an
  // inversion. A non-zero x has the roots x and -x, so either sign bit is valid.
  return fe_is_square(u) == fe_is_square(v);
}

// ---------------------------------------------------------------------------------------------
// Decoders

VouchResult<VerifyingKey> decode_verifying_key(std::string_view text, std::string_view label) {
  auto malformed = [&] { return VouchError{VouchError::MalformedField{std::string(label)}}; };
  if (!is_b64url_token(text)) return malformed();
  auto bytes = decode_b64url(text);
  if (!bytes || bytes->size() != 32) return malformed();
  VerifyingKey key;
  std::memcpy(key.bytes.data(), bytes->data(), 32);
  // Small-order points such as the identity (01, then zeros) pass here; verify_signature refuses
  // them when the key is used.
  if (!is_point_encoding(key.bytes)) return malformed();
  return key;
}

VouchResult<Signature> decode_signature(std::string_view text, std::string_view label) {
  auto bytes = decode_b64url(text);
  if (!bytes || bytes->size() != 64) {
    return VouchError{VouchError::MalformedField{std::string(label)}};
  }
  Signature sig;
  std::memcpy(sig.data(), bytes->data(), 64);
  return sig;
}

// ---------------------------------------------------------------------------------------------
// Ed25519 through libsodium

namespace {

void ensure_sodium() {
  // Runs sodium_init once, on the first call; a return of 1 means it was already initialized.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

}  // namespace

bool verify_signature(const VerifyingKey& key, std::string_view text, const Signature& sig) {
  ensure_sodium();
  // libsodium's verifier is the strict form: it refuses a non-canonical S, a small-order R or
  // key, a non-canonical key, and compares the recomputed R byte for byte.
  return crypto_sign_verify_detached(sig.data(),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), key.bytes.data()) == 0;
}

VerifyingKey public_key_from_seed(const KeySeed& seed) {
  ensure_sodium();
  VerifyingKey pk;
  // The call below writes a secret key even though only the public one is wanted, so it is wiped;
  // sodium_memzero is not optimized away.
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.bytes.data(), sk, seed.data());
  sodium_memzero(sk, sizeof sk);
  return pk;
}

Signature sign_text(const KeySeed& seed, std::string_view text) {
  ensure_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed.data());
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return sig;
}

// ---------------------------------------------------------------------------------------------
// Verifiers

namespace {

bool check(const VerifyingKey& key, const std::string& text, const Signature& sig) {
  return verify_signature(key, text, sig);
}

}  // namespace

VouchResult<std::array<std::uint8_t, 32>> verify_device_vouch(const VerifyingKey& org_key,
                                                              std::string_view device_id,
                                                              std::string_view device_key,
                                                              const DeviceVouch& vouch) {
  // These checks come before any text is built: both keep '|' out of the device id and key, so the
  // joined text splits in one way only.
  if (!is_valid_label(device_id)) return VouchError::DisallowedCharacter{"device id"};
  if (!is_b64url_token(device_key)) return VouchError::MalformedField{"device key"};

  if (const auto* adopted = std::get_if<DeviceVouch::Adopted>(&vouch.value)) {
    auto sig = decode_signature(adopted->sig, "adoption signature");
    if (!sig) return sig.error();
    if (!check(org_key, adopt_message(device_id, device_key), sig.value()))
      return VouchError::NotAdopted{};
  } else {
    // The org key signs the enrollment key, which in turn signs the device id and key. All three
    // fields are decoded before either signature is checked, so a malformed binding signature is
    // reported ahead of a false enrollment signature.
    const DeviceChain& chain = std::get<DeviceVouch::Chain>(vouch.value).chain;
    auto enroll_key = decode_verifying_key(chain.enroll_pub, "enrollment key");
    if (!enroll_key) return enroll_key.error();
    auto enroll_sig = decode_signature(chain.enroll_sig, "enrollment signature");
    if (!enroll_sig) return enroll_sig.error();
    auto bind_sig = decode_signature(chain.bind_sig, "binding signature");
    if (!bind_sig) return bind_sig.error();
    if (!check(org_key, enroll_message(chain.enroll_pub), enroll_sig.value()))
      return VouchError::EnrollmentNotSigned{};
    if (!check(enroll_key.value(), bind_message(chain.enroll_pub, device_id, device_key),
               bind_sig.value()))
      return VouchError::NotBound{};
  }

  // Reached only once the vouch holds. The token rule sets no exact length, so "AAAA", just 3
  // bytes, gets this far and is refused even when signed.
  auto bytes = decode_b64url(device_key);
  if (!bytes || bytes->size() != 32) return VouchError::MalformedField{"device key"};
  std::array<std::uint8_t, 32> out;
  std::memcpy(out.data(), bytes->data(), 32);
  return out;
}

VouchResult<std::string> verify_operator_grant(const VerifyingKey& org_key,
                                               std::string_view operator_key,
                                               const OperatorGrant& grant) {
  if (!is_b64url_token(operator_key)) return VouchError::MalformedField{"operator key"};
  if (!is_valid_label(grant.label)) return VouchError::DisallowedCharacter{"label"};
  auto sig = decode_signature(grant.sig, "operator signature");
  if (!sig) return sig.error();
  if (!check(org_key, operator_grant_message(operator_key, grant.label), sig.value()))
    return VouchError::OperatorNotSigned{};
  return grant.label;
}

}  // namespace dorv_protocol::control
