/*
 * Exercises the signing layer from the bottom up: Ed25519 signatures, point decoding, field and
 * base64url rules, the exact texts that get signed, and finally the verifiers that combine them.
 * Helpers turn hex and fixed seeds into keys, and libsodium serves both to build unusual
 * signatures and as an independent reference. The verifier tests sign texts with an organisation,
 * an enrollment and a device key, then damage one or more fields and check which error comes out
 * first. Inputs are fixed or derived from fixed seeds, so each run sees the same bytes.
 */
#include "dorv/protocol/control/signed.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

using namespace dorv_protocol::control;

namespace {

// Turns hex digits into bytes, two digits for each byte. Empty input returns early with an empty
// vector, which is how the zero-length message of the first Ed25519 vector gets through. A
// character that is not a hex digit makes the decoder fail and is recorded as a test failure.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out(h.size() / 2);
  if (out.empty()) return out;
  size_t len = 0;
  EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), h.data(), h.size(), nullptr, &len, nullptr), 0);
  out.resize(len);
  return out;
}

// Fixed-size form of hex. A length mismatch is recorded as a failure but does not stop the test,
// so the copy is bounded by the shorter size and the remaining bytes stay zero.
template <size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view h) {
  auto v = hex(h);
  std::array<std::uint8_t, N> a{};
  EXPECT_EQ(v.size(), N);
  std::memcpy(a.data(), v.data(), std::min(N, v.size()));
  return a;
}

// Encodes without padding in the URL alphabet. The length libsodium reports includes a terminating
// zero, so the string is cut back to the text itself: 32 bytes need a buffer of 44 and leave 43
// characters, and zero bytes leave an empty string.
std::string b64(const std::uint8_t* p, size_t n) {
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}
template <class C>
std::string b64(const C& c) {
  return b64(c.data(), c.size());
}

// Copies by range, so zero bytes and bytes above 0x7f in a message survive unchanged.
std::string as_text(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Builds a repeatable seed from one byte value. Different fill values stand for different key
// holders throughout the tests.
KeySeed seed_of(std::uint8_t fill) {
  KeySeed s;
  s.fill(fill);
  return s;
}

// The group order L, little-endian.
constexpr std::uint8_t kOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// The secret scalar of a seed, reduced mod L.
std::array<std::uint8_t, 32> secret_scalar(const KeySeed& seed) {
  std::uint8_t h[64];
  crypto_hash_sha512(h, seed.data(), seed.size());
  // Standard Ed25519 clamping: the low three bits are cleared, bit 255 is cleared and bit 254 is
  // set. Without it the scalar would not match the public key derived from the same seed.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  // The reduction reads 64 bytes, so the upper half of the hash is zeroed to leave just the
  // clamped 32-byte number to be reduced.
  std::memset(h + 32, 0, 32);
  std::array<std::uint8_t, 32> a;
  crypto_core_ed25519_scalar_reduce(a.data(), h);
  return a;
}

// k = SHA-512(R || A || text) mod L.
std::array<std::uint8_t, 32> challenge(const std::uint8_t* r, const VerifyingKey& a,
                                       std::string_view text) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  // The order R, key, text is part of the signature scheme. Any other order gives a different k,
  // and the signatures assembled by hand below would no longer satisfy the equation.
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, a.bytes.data(), 32);
  crypto_hash_sha512_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  std::uint8_t h[64];
  crypto_hash_sha512_final(&st, h);
  std::array<std::uint8_t, 32> k;
  // All 64 digest bytes go into the reduction, unlike in secret_scalar, where the upper half is
  // cleared first.
  crypto_core_ed25519_scalar_reduce(k.data(), h);
  return k;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Ed25519

TEST(Ed25519, Rfc8032Vectors) {
  // Fields are hex text, the message included, so an empty msg means a message of zero bytes.
  struct Vector {
    const char* seed;
    const char* pk;
    const char* msg;
    const char* sig;
  };
  const Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.pk);
    const KeySeed seed = hex_array<32>(v.seed);
    const VerifyingKey pk{hex_array<32>(v.pk)};
    const std::string msg = as_text(hex(v.msg));
    const Signature sig = hex_array<64>(v.sig);
    EXPECT_EQ(public_key_from_seed(seed), pk);
    // Ed25519 signing is deterministic, so the signature can be compared byte for byte and not
    // merely verified.
    EXPECT_EQ(sign_text(seed, msg), sig);
    EXPECT_TRUE(verify_signature(pk, msg, sig));
    EXPECT_FALSE(verify_signature(pk, msg + "x", sig));
    Signature flipped = sig;
    // Byte 10 lies in the first half of the signature, which holds R; S occupies bytes 32 to 63.
    flipped[10] ^= 1;
    EXPECT_FALSE(verify_signature(pk, msg, flipped));
    // The key goes through the decoder as it travels.
    auto decoded = decode_verifying_key(b64(pk.bytes), "org key");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value(), pk);
  }
}

// Signatures that satisfy the cofactorless equation but break one of the strict rules.
TEST(Ed25519, StrictFormRefusesNonCanonicalSAndSmallOrder) {
  // The direct libsodium calls below need the library initialised. A repeated call returns 1 and a
  // failure returns -1, hence the comparison with zero.
  ASSERT_GE(sodium_init(), 0);
  const KeySeed seed = seed_of(7);
  const VerifyingKey pk = public_key_from_seed(seed);
  const std::string text = "dorv-org-enroll-v1:abc";
  const auto a = secret_scalar(seed);

  // Control: a signature assembled by hand from R = [r]B and S = r + k*a verifies, so the
  // constructions below fail for the rule they break and nothing else.
  std::array<std::uint8_t, 32> r{};
  // A small fixed nonce scalar keeps the construction repeatable. S reveals the secret scalar once
  // r is known, so this is fit for test keys only.
  r[0] = 42;
  Signature manual{};
  // The variant without clamping is needed to get exactly [42]B. Clamping would alter the scalar,
  // and R would no longer match the r that is added into S.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(manual.data(), r.data()), 0);
  auto k = challenge(manual.data(), pk, text);
  std::uint8_t ka[32];
  crypto_core_ed25519_scalar_mul(ka, k.data(), a.data());
  // Writes S, already reduced mod L, into the upper half of the signature, next to the R that the
  // challenge was computed over.
  crypto_core_ed25519_scalar_add(manual.data() + 32, r.data(), ka);
  ASSERT_TRUE(verify_signature(pk, text, manual));

  // S + L instead of S.
  Signature high_s = sign_text(seed, text);
  ASSERT_TRUE(verify_signature(pk, text, high_s));
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Adds the two little-endian numbers byte by byte. A byte of 0x20 plus 0xed gives 0x10d: 0x0d
    // is stored and 1 carries on. S is below L, so the sum stays below 2L and fits in 32 bytes
    // with no carry left over. As [L]B is the identity, the equation still holds and just the
    // range rule on S is broken.
    carry += high_s[32 + i] + kOrder[i];
    high_s[32 + i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
  EXPECT_FALSE(verify_signature(pk, text, high_s));

  // R the identity (small order) and S = k*a, so [S]B - [k]A is the identity.
  Signature small_r{};
  // The identity has y = 1 and x = 0, so its encoding is a single 1 followed by zeros.
  small_r[0] = 1;
  // The challenge hashes R, so it must be computed again for the new R; the earlier k would give
  // an S that fails the equation itself.
  k = challenge(small_r.data(), pk, text);
  crypto_core_ed25519_scalar_mul(small_r.data() + 32, k.data(), a.data());
  EXPECT_FALSE(verify_signature(pk, text, small_r));

  // The identity as public key: any S with R = [S]B satisfies the equation.
  const VerifyingKey identity{
      hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000")};
  // Shows that the identity decodes as a point, so the refusal below comes from signature
  // verification and not from an unreadable key.
  ASSERT_TRUE(is_point_encoding(identity.bytes));
  Signature for_identity{};
  std::array<std::uint8_t, 32> s{};
  // With the identity as key, [k]A is the identity for every k. S = 9 and R = [9]B therefore
  // satisfy the equation for any text, with no secret involved.
  s[0] = 9;
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(for_identity.data(), s.data()), 0);
  std::memcpy(for_identity.data() + 32, s.data(), 32);
  EXPECT_FALSE(verify_signature(identity, text, for_identity));
}

// ---------------------------------------------------------------------------------------------
// Point decoding

TEST(PointEncoding, Table) {
  struct Case {
    const char* hex;
    bool valid;
  };
  // An encoding holds y in its low 255 bits, little-endian, and the sign of x in the top bit. For
  // y = 1 and y = p-1 the only x is 0, which has no negative form, so setting the sign bit makes
  // those rows invalid. For y = 3 both signs decode. Values of y from p upwards are refused even
  // though they would reduce to a usable coordinate.
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", true},   // order 4
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // identity
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // x = 0, sign
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // no x for y=2
      {"0300000000000000000000000000000000000000000000000000000000000000", true},
      {"0300000000000000000000000000000000000000000000000000000000000080", true},
      {"0700000000000000000000000000000000000000000000000000000000000000", false},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = p-1
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},  // ... sign
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p+1
      {"5866666666666666666666666666666666666666666666666666666666666666", true},   // base point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(is_point_encoding(hex_array<32>(c.hex)), c.valid);
  }
}

// libsodium's point check also refuses small-order and mixed-order points; decoding must not.
TEST(PointEncoding, AcceptsPointsOutsideThePrimeOrderSubgroup) {
  ASSERT_GE(sodium_init(), 0);
  const auto order4 =
      hex_array<32>("0000000000000000000000000000000000000000000000000000000000000000");
  // This confirms the premise: libsodium refuses the point, so its check could not replace
  // is_point_encoding without changing which keys decode.
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(order4.data()), 0);
  EXPECT_TRUE(is_point_encoding(order4));

  const VerifyingKey pk = public_key_from_seed(seed_of(3));
  EXPECT_TRUE(is_point_encoding(pk.bytes));
  std::array<std::uint8_t, 32> mixed;
  // Adding a point of order 4 to an ordinary public key gives a point that is on the curve but
  // outside the prime-order subgroup.
  ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), pk.bytes.data(), order4.data()), 0);
  EXPECT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
  EXPECT_TRUE(is_point_encoding(mixed));
}

// Random canonical encodings: decodable exactly when libsodium's point addition (which only
// needs points on the curve) takes them.
TEST(PointEncoding, AgreesWithCurveArithmeticOnRandomInputs) {
  ASSERT_GE(sodium_init(), 0);
  const auto base =
      hex_array<32>("5866666666666666666666666666666666666666666666666666666666666666");
  // The fixed generator seed makes the 400 candidates the same in each run, so a disagreement can
  // be reproduced.
  unsigned char rng_seed[randombytes_SEEDBYTES] = {1, 2, 3};
  std::vector<std::uint8_t> pool(32 * 400);
  randombytes_buf_deterministic(pool.data(), pool.size(), rng_seed);
  int valid = 0;
  for (size_t i = 0; i < 400; ++i) {
    std::array<std::uint8_t, 32> s;
    std::memcpy(s.data(), pool.data() + 32 * i, 32);
    s[31] &= 0x7f;  // keep y canonical (the top bit pattern 0x7f ff.. is vanishingly unlikely)
    std::array<std::uint8_t, 32> out;
    // The sum itself is not used. Only the return code matters, and since the base point is on the
    // curve, it tells whether s is.
    const bool on_curve = crypto_core_ed25519_add(out.data(), s.data(), base.data()) == 0;
    EXPECT_EQ(is_point_encoding(s), on_curve) << b64(s);
    valid += on_curve;
  }
  // About half of all y values have a matching x, so around 200 of the 400 should decode. The wide
  // bounds would catch a predicate, or a reference, that gives nearly always the same answer.
  EXPECT_GT(valid, 100);  // both outcomes exercised
  EXPECT_LT(valid, 300);
}

// ---------------------------------------------------------------------------------------------
// Field rules and base64url

TEST(FieldRules, LabelRule) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::string max(256, 'a');
  std::string wide;  // 256 bytes of spaces and letters at U+00A0 and above
  while (wide.size() + 3 <= 256) wide += " \xc2\xa0";
  wide += "a";
  ASSERT_EQ(wide.size(), 256u);
  // The limit counts bytes, not characters: wide has 171 characters but just meets it. The bar is
  // refused because the signed texts use it as separator, so a label containing one could blur
  // where a field ends. Control characters are refused both as single bytes and in their two-byte
  // UTF-8 form.
  const Case cases[] = {
      {"", false},
      {max, true},
      {max + "a", false},
      {wide, true},
      {"laptop|2", false},
      {"a\tb", false},
      {"a\nb", false},
      {"a\x1f", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},  // U+0085
      {"a\xc2\x9f", false},  // U+009F
      {"a\xc2\xa0", true},   // U+00A0
      {"ops laptop", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"a\xff", false},          // not UTF-8
      {"a\xc0\xa0", false},      // overlong
      {"a\xed\xa0\x80", false},  // surrogate
      {"a\xe6\x97", false},      // truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_valid_label(c.text), c.ok);
  }
}

TEST(FieldRules, TokenRule) {
  // A token is checked for its characters and for a length of 1 to 128, not for whether it
  // decodes. A text can thus pass here and still be refused by decode_b64url.
  EXPECT_TRUE(is_b64url_token("AZaz09-_"));
  EXPECT_TRUE(is_b64url_token(std::string(128, 'A')));
  EXPECT_FALSE(is_b64url_token(std::string(129, 'A')));
  EXPECT_FALSE(is_b64url_token(""));
  for (const char* bad : {"ab=", "a+b", "a/b", "a b", "a\n", "\xc3\xa9"})
    EXPECT_FALSE(is_b64url_token(bad)) << bad;
}

TEST(FieldRules, StrictBase64url) {
  struct Case {
    const char* text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  using V = std::vector<std::uint8_t>;
  // Two characters carry 12 bits for one byte, so the last 4 bits must be zero. "-w" is 62 and 48,
  // or 111110 110000, giving 0xfb and four zero bits. "AB" ends in 0001 and is refused; otherwise
  // several texts would decode to the same bytes. An empty text is valid and gives an empty
  // vector, not std::nullopt.
  const Case cases[] = {
      {"", V{}},
      {"AA", V{0}},
      {"AAA", V{0, 0}},
      {"AAAA", V{0, 0, 0}},
      {"-w", V{0xfb}},
      {"__8", V{0xff, 0xff}},
      {"A", std::nullopt},  // one character over a multiple of four
      {"AAAAA", std::nullopt},
      {"AB", std::nullopt},  // non-zero trailing bits
      {"AAB", std::nullopt},
      {"-_", std::nullopt},
      {"AA==", std::nullopt},  // padding
      {"A+/A", std::nullopt},  // standard alphabet
      {" AAA", std::nullopt},
      {"AAA\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_b64url(c.text), c.bytes);
  }
  // Round trip over every length and byte value.
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    // The check comes before the append, so lengths 0 to 69 are covered, with every remainder
    // modulo 3. The appended values start at 255, 36 and 73 as the sum wraps modulo 256.
    EXPECT_EQ(decode_b64url(b64(data)), data);
    data.push_back(static_cast<std::uint8_t>(n * 37 + 255));
  }
}

TEST(Decoders, KeyAndSignature) {
  const VerifyingKey pk = public_key_from_seed(seed_of(5));
  const std::string key = b64(pk.bytes);
  const std::array<std::uint8_t, 32> not_point =
      hex_array<32>("0200000000000000000000000000000000000000000000000000000000000000");
  // One error value covers wrong length, wrong alphabet and bytes that are no curve point, so
  // callers learn which field failed but not why. The name passed to the decoder is carried into
  // the error.
  const VouchError malformed{VouchError::MalformedField{"enrollment key"}};

  EXPECT_TRUE(decode_verifying_key(key, "enrollment key"));
  // A 32-byte key takes 43 characters. The list has texts one character too long and one too
  // short, a padded one, an empty one, correct base64url of 31 and 33 bytes, and 32 bytes that are
  // no point.
  for (std::string bad : {key + "A", key.substr(0, 42), key.substr(0, 42) + "=", std::string(),
                          b64(not_point), b64(std::vector<std::uint8_t>(31)),
                          b64(std::vector<std::uint8_t>(33)), std::string(172, 'A')}) {
    auto r = decode_verifying_key(bad, "enrollment key");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), malformed);
  }

  const Signature sig = sign_text(seed_of(5), "x");
  const std::string s = b64(sig);
  // 64 bytes are 21 groups of three plus one byte, giving 84 + 2 = 86 characters. The substrings
  // below rely on this length.
  ASSERT_EQ(s.size(), 86u);
  auto decoded = decode_signature(s, "binding signature");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded.value(), sig);
  // The last variant keeps the length at 86 and swaps in one character of the standard alphabet,
  // so the alphabet alone causes the refusal.
  for (std::string bad : {s.substr(0, 85), s + "A", s + "==", s.substr(0, 84) + "+" + s[85]}) {
    auto r = decode_signature(bad, "binding signature");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "malformed binding signature: expected base64url");
  }
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(SignedTexts, ExactBytes) {
  // Signer and verifier must build identical bytes, so a change to a prefix, a separator or the
  // field order invalidates signatures already made. The prefix differs for each purpose, which
  // keeps a signature made for one from verifying as another.
  EXPECT_EQ(adopt_message("dev_1", "KEY"), "dorv-org-adopt-v1:dev_1|KEY");
  EXPECT_EQ(enroll_message("EP"), "dorv-org-enroll-v1:EP");
  EXPECT_EQ(bind_message("EP", "dev_1", "KEY"), "dorv-org-bind-v1:EP|dev_1|KEY");
  EXPECT_EQ(unlock_message("OK"), "dorv-org-unlock-v1:OK");
  EXPECT_EQ(operator_grant_message("OP", "ops laptop"), "dorv-org-operator-v1:OP|ops laptop");
  EXPECT_EQ(status_message("N0", "OK"), "dorv-org-status-v1:N0|OK");
  // A missing key leaves its field empty but keeps the separator.
  EXPECT_EQ(status_message("N0", std::nullopt), "dorv-org-status-v1:N0|");
}

TEST(VouchErrorText, EveryVariant) {
  const std::pair<VouchError, const char*> cases[] = {
      {{VouchError::MalformedField{"device key"}}, "malformed device key: expected base64url"},
      {{VouchError::EnrollmentNotSigned{}},
       "the org signature over the enrollment key does not verify"},
      {{VouchError::NotBound{}}, "the enrollment key did not bind this device id and key"},
      {{VouchError::OperatorNotSigned{}},
       "the org signature over the operator key does not verify"},
      {{VouchError::NotAdopted{}}, "the org did not adopt this device id and key"},
      {{VouchError::UnlockNotSigned{}}, "the unlock is not signed by the org key it would retire"},
      {{VouchError::DisallowedCharacter{"device id"}},
       "device id contains a character that is not allowed here"},
  };
  // Compares whole sentences, so rewording an error or changing how the field name is inserted
  // shows up here.
  for (const auto& [err, text] : cases) EXPECT_EQ(to_string(err), text);
}

// ---------------------------------------------------------------------------------------------
// Verifiers

namespace {

// One organisation with one enrollment key and one device, plus builders for signed vouches.
// Members are initialised in declaration order, so the seeds must stay above the keys derived from
// them.
struct Org {
  KeySeed org_seed = seed_of(0x11);
  KeySeed enroll_seed = seed_of(0x22);
  KeySeed device_seed = seed_of(0x33);
  VerifyingKey org = public_key_from_seed(org_seed);
  std::string enroll_pub = b64(public_key_from_seed(enroll_seed).bytes);
  std::string device_key = b64(public_key_from_seed(device_seed).bytes);
  std::string device_id = "dev_abc";

  std::string sign(const KeySeed& seed, const std::string& text) const {
    return b64(sign_text(seed, text));
  }
  // The organisation signs the device id and key directly. Neither is checked here, which lets
  // tests sign malformed fields and show that a genuine signature does not excuse them.
  DeviceVouch adopted(const std::string& id, const std::string& key) const {
    return {DeviceVouch::Adopted{sign(org_seed, adopt_message(id, key))}};
  }
  // Two links: the organisation signs the enrollment key, and the enrollment key signs the device.
  // The binding is signed with enroll_seed whatever epub says, so a different epub gives a chain
  // whose binding was made by another key.
  DeviceVouch chain(const std::string& id, const std::string& key, const std::string& epub) const {
    return {DeviceVouch::Chain{{epub, sign(org_seed, enroll_message(epub)),
                                sign(enroll_seed, bind_message(epub, id, key))}}};
  }
  DeviceVouch chain(const std::string& id, const std::string& key) const {
    return chain(id, key, enroll_pub);
  }
};

}  // namespace

TEST(VerifyDeviceVouch, ValidVouchesGiveTheDeviceKey) {
  const Org o;
  const auto expected = public_key_from_seed(o.device_seed).bytes;
  for (const DeviceVouch& v :
       {o.adopted(o.device_id, o.device_key), o.chain(o.device_id, o.device_key)}) {
    auto r = verify_device_vouch(o.org, o.device_id, o.device_key, v);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), expected);
  }
  // A vouch for one device does not carry over to another id or key.
  auto other_id =
      verify_device_vouch(o.org, "dev_other", o.device_key, o.adopted(o.device_id, o.device_key));
  // The signed text is rebuilt from the claimed id, so it reads dev_other where the organisation
  // signed dev_abc, and the signature no longer matches.
  EXPECT_EQ(other_id.error(), VouchError{VouchError::NotAdopted{}});
  // The enrollment key stands in as the device key because it is well formed. Only the binding is
  // then wrong, not the key format.
  auto other_key =
      verify_device_vouch(o.org, o.device_id, o.enroll_pub, o.chain(o.device_id, o.device_key));
  EXPECT_EQ(other_key.error(), VouchError{VouchError::NotBound{}});
  // Signed by another org.
  const VerifyingKey stranger = public_key_from_seed(seed_of(0x44));
  auto foreign =
      verify_device_vouch(stranger, o.device_id, o.device_key, o.chain(o.device_id, o.device_key));
  // The binding would still verify under the enrollment key; the chain fails at its first link,
  // which depends on the organisation key.
  EXPECT_EQ(foreign.error(), VouchError{VouchError::EnrollmentNotSigned{}});
}

// Each row names the first failing step; later fields are often broken too, to show that they
// are not reported first.
TEST(VerifyDeviceVouch, FirstFailingStepDecides) {
  const Org o;
  using E = VouchError;
  // 85 characters is one more than a multiple of four, a length that no byte sequence encodes to,
  // so this text fails at decoding and never reaches verification.
  const std::string sig85 = o.sign(o.org_seed, "x").substr(0, 85);
  const std::string good_id = o.device_id;
  const std::string good_key = o.device_key;

  // Device key texts that meet the token rule but do not decode to 32 bytes.
  std::string trailing_bits = good_key;
  // 'B', 'C' and 'D' have the values 1, 2 and 3, all with a non-zero bit among the two spare ones.
  // The key stays 43 allowed characters long, so it passes the token rule and fails only in the
  // decoder.
  trailing_bits.back() = trailing_bits.back() == 'B' ? 'C' : 'B';  // 43rd char carries 2 spare bits
  if (decode_b64url(trailing_bits)) trailing_bits.back() = 'D';
  ASSERT_FALSE(decode_b64url(trailing_bits));
  // 31 and 33 bytes encode to 42 and 44 characters, both valid base64url, so only the decoded
  // length is wrong.
  const std::string short_key = b64(std::vector<std::uint8_t>(31, 9));
  const std::string long_key = b64(std::vector<std::uint8_t>(33, 9));
  // 32 bytes that are no curve point.
  const std::string not_point =
      b64(hex_array<32>("0200000000000000000000000000000000000000000000000000000000000000"));
  const std::string identity =
      b64(hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"));

  std::string id256;
  while (id256.size() + 3 <= 256) id256 += "a\xc2\xa0";
  // The loop stops at 255 bytes; the resize appends one space to reach the limit of 256 exactly.
  id256.resize(256, ' ');

  // Used in rows that should fail at an earlier step. If the signature were decoded first, its own
  // error would appear in place of the expected one.
  DeviceVouch bad_adoption{DeviceVouch::Adopted{sig85}};
  // Takes the vouch by value, so edits touch a copy and the original can serve as the base of
  // several variants. It must be given a chain: std::get throws on an adoption.
  auto with_chain = [](DeviceVouch v, auto edit) {
    edit(std::get<DeviceVouch::Chain>(v.value).chain);
    return v;
  };
  // The enrollment key signs itself here. The signature is well formed and over the right text,
  // but the organisation did not make it.
  const DeviceVouch wrong_enroll_sig = with_chain(o.chain(good_id, good_key), [&](DeviceChain& c) {
    c.enroll_sig = o.sign(o.enroll_seed, enroll_message(c.enroll_pub));
  });
  const DeviceVouch wrong_both = with_chain(
      wrong_enroll_sig, [&](DeviceChain& c) { c.bind_sig = o.sign(o.org_seed, "nothing"); });
  const DeviceVouch wrong_enroll_bad_bind =
      with_chain(wrong_enroll_sig, [&](DeviceChain& c) { c.bind_sig = sig85; });
  // The organisation signs the binding in place of the enrollment key. The text is right, yet the
  // result is NotBound: the organisation key cannot stand in for the second link.
  const DeviceVouch wrong_bind = with_chain(o.chain(good_id, good_key), [&](DeviceChain& c) {
    c.bind_sig = o.sign(o.org_seed, bind_message(c.enroll_pub, good_id, good_key));
  });
  // An adoption whose S is pushed up by the group order.
  DeviceVouch high_s = o.adopted(good_id, good_key);
  {
    // A reference, so that the assignment at the end of the block replaces the signature inside
    // high_s.
    auto& sig_text = std::get<DeviceVouch::Adopted>(high_s.value).sig;
    Signature s = decode_signature(sig_text, "x").value();
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      carry += s[32 + i] + kOrder[i];
      s[32 + i] = static_cast<std::uint8_t>(carry);
      carry >>= 8;
    }
    sig_text = b64(s);
  }
  // An enrollment key of small order, duly signed by the org: it decodes, and the binding
  // signature cannot verify under it.
  const DeviceVouch small_order_enroll =
      with_chain(o.chain(good_id, good_key), [&](DeviceChain& c) {
        c.enroll_pub = identity;
        // Signing the replaced key again lets the enrollment step pass, so the refusal falls to
        // the binding step.
        c.enroll_sig = o.sign(o.org_seed, enroll_message(identity));
      });

  // An error of std::nullopt means the vouch must be accepted.
  struct Case {
    const char* what;
    std::string id;
    std::string key;
    DeviceVouch vouch;
    std::optional<VouchError> error;
  };
  // The rows fix this order: id rule, token rule for the device key, decoding of the vouch fields,
  // signature checks, and last the decoding of the device key. Thus trailing_bits gives NotAdopted
  // under a wrong signature but MalformedField under a correct one. In a chain the binding
  // signature is decoded before the enrollment signature is verified. The device key needs just 32
  // bytes, while the enrollment key must also be a curve point.
  const Case cases[] = {
      {"empty id", "", "!!", bad_adoption, E{E::DisallowedCharacter{"device id"}}},
      {"257-byte id", std::string(257, 'a'), good_key, o.adopted(std::string(257, 'a'), good_key),
       E{E::DisallowedCharacter{"device id"}}},
      {"id with |", "dev|1", "!!", bad_adoption, E{E::DisallowedCharacter{"device id"}}},
      {"id with tab", "dev\t1", good_key, o.adopted("dev\t1", good_key),
       E{E::DisallowedCharacter{"device id"}}},
      {"id with U+007F", "dev\x7f", good_key, bad_adoption, E{E::DisallowedCharacter{"device id"}}},
      {"id with U+0085", "dev\xc2\x85", good_key, bad_adoption,
       E{E::DisallowedCharacter{"device id"}}},
      {"256-byte id", id256, good_key, o.adopted(id256, good_key), std::nullopt},
      {"129-char key", good_id, std::string(129, 'A'), bad_adoption,
       E{E::MalformedField{"device key"}}},
      {"key with =", good_id, good_key.substr(0, 42) + "=", bad_adoption,
       E{E::MalformedField{"device key"}}},
      {"key with +", good_id, "+" + good_key.substr(1), bad_adoption,
       E{E::MalformedField{"device key"}}},
      {"key with /", good_id, "/" + good_key.substr(1), bad_adoption,
       E{E::MalformedField{"device key"}}},
      {"key trailing bits, signed", good_id, trailing_bits, o.adopted(good_id, trailing_bits),
       E{E::MalformedField{"device key"}}},
      {"key trailing bits, chain signed", good_id, trailing_bits, o.chain(good_id, trailing_bits),
       E{E::MalformedField{"device key"}}},
      {"key trailing bits, bad sig", good_id, trailing_bits, o.adopted(good_id, good_key),
       E{E::NotAdopted{}}},
      {"31-byte key, signed", good_id, short_key, o.adopted(good_id, short_key),
       E{E::MalformedField{"device key"}}},
      {"33-byte key, signed", good_id, long_key, o.chain(good_id, long_key),
       E{E::MalformedField{"device key"}}},
      {"33-byte key, bad chain", good_id, long_key, o.chain(good_id, good_key), E{E::NotBound{}}},
      {"device key no point", good_id, not_point, o.chain(good_id, not_point), std::nullopt},
      {"enrollment key no point", good_id, good_key, o.chain(good_id, good_key, not_point),
       E{E::MalformedField{"enrollment key"}}},
      {"85-char adoption sig", good_id, good_key, bad_adoption,
       E{E::MalformedField{"adoption signature"}}},
      {"87-char adoption sig", good_id, good_key,
       DeviceVouch{
           DeviceVouch::Adopted{o.sign(o.org_seed, adopt_message(good_id, good_key)) + "A"}},
       E{E::MalformedField{"adoption signature"}}},
      {"padded adoption sig", good_id, good_key,
       DeviceVouch{
           DeviceVouch::Adopted{o.sign(o.org_seed, adopt_message(good_id, good_key)) + "=="}},
       E{E::MalformedField{"adoption signature"}}},
      {"adoption by the wrong key", good_id, good_key,
       DeviceVouch{DeviceVouch::Adopted{o.sign(o.device_seed, adopt_message(good_id, good_key))}},
       E{E::NotAdopted{}}},
      {"adoption with S + L", good_id, good_key, high_s, E{E::NotAdopted{}}},
      {"chain: bad enrollment key before bad sigs", good_id, good_key,
       with_chain(wrong_enroll_bad_bind, [](DeviceChain& c) { c.enroll_pub = "A=="; }),
       E{E::MalformedField{"enrollment key"}}},
      {"chain: bad enrollment sig", good_id, good_key,
       with_chain(o.chain(good_id, good_key), [&](DeviceChain& c) { c.enroll_sig = sig85; }),
       E{E::MalformedField{"enrollment signature"}}},
      {"chain: bad binding sig before wrong enrollment sig", good_id, good_key,
       wrong_enroll_bad_bind, E{E::MalformedField{"binding signature"}}},
      {"chain: wrong enrollment sig before wrong binding", good_id, good_key, wrong_both,
       E{E::EnrollmentNotSigned{}}},
      {"chain: wrong binding", good_id, good_key, wrong_bind, E{E::NotBound{}}},
      {"chain: small-order enrollment key", good_id, good_key, small_order_enroll,
       E{E::NotBound{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify_device_vouch(o.org, c.id, c.key, c.vouch);
    if (c.error) {
      // Stops this test before error() is read from a result that holds a value.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error();
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
}

TEST(VerifyOperatorGrant, StepOrder) {
  const Org o;
  using E = VouchError;
  const KeySeed op_seed = seed_of(0x55);
  const std::string op_key = b64(public_key_from_seed(op_seed).bytes);
  // Signs whatever key and label it is given, so a row can pair a genuine signature with a label
  // that the rules refuse.
  auto grant = [&](const std::string& key, const std::string& label) {
    return OperatorGrant{label, o.sign(o.org_seed, operator_grant_message(key, label))};
  };

  auto ok = verify_operator_grant(o.org, op_key, grant(op_key, "ops laptop"));
  ASSERT_TRUE(ok) << ok.error();
  // Success hands back the label that the signature covers.
  EXPECT_EQ(ok.value(), "ops laptop");

  struct Case {
    const char* what;
    std::string key;
    OperatorGrant grant;
    VouchError error;
  };
  // The order here is key token rule, label rule, signature decoding, verification. The first row
  // breaks all three fields and must name the key; the row labelled "a|b" also has an unreadable
  // signature and must name the label. The last two rows reuse genuine signatures with another key
  // or label, which changes the signed text.
  const Case cases[] = {
      {"malformed key and bad label", op_key + "=", OperatorGrant{"a\nb", "!"},
       E{E::MalformedField{"operator key"}}},
      {"empty key", "", grant(op_key, "x"), E{E::MalformedField{"operator key"}}},
      {"label with line feed", op_key, grant(op_key, "ops\nlaptop"),
       E{E::DisallowedCharacter{"label"}}},
      {"label with |", op_key, OperatorGrant{"a|b", "!"}, E{E::DisallowedCharacter{"label"}}},
      {"85-char sig", op_key, OperatorGrant{"ops", grant(op_key, "ops").sig.substr(0, 85)},
       E{E::MalformedField{"operator signature"}}},
      {"grant for another key", b64(public_key_from_seed(seed_of(0x66)).bytes),
       grant(op_key, "ops"), E{E::OperatorNotSigned{}}},
      {"grant for another label", op_key, OperatorGrant{"other", grant(op_key, "ops").sig},
       E{E::OperatorNotSigned{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = verify_operator_grant(o.org, c.key, c.grant);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error();
  }
  // The operator key is not decoded: any token is signed over as it stands.
  const std::string odd_key = "not-a-real-key_";
  EXPECT_TRUE(verify_operator_grant(o.org, odd_key, grant(odd_key, "ops")));
}
