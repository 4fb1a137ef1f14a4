// The device-key verifier and the crypto provider, without a handshake (the handshake tests run
// them against a real peer).
#include "dorv/turn/pinning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

using namespace dorv_turn;
using Bytes = std::vector<std::uint8_t>;

// The bytes run from 0xa0 to 0xbf without repeating, so a shifted, swapped or cut key cannot
// compare equal.
std::array<std::uint8_t, 32> test_key() {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0xa0 + i);
  return k;
}

TEST(PinningTest, SpkiIsThePrefixFollowedByTheKey) {
  const auto key = test_key();
  const Spki spki = ed25519_spki(key);
  // Written out here rather than taken from the code under test. These 12 bytes and the 32-byte
  // key make the 44 bytes of the encoded form.
  const Bytes prefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_EQ(Bytes(spki.begin(), spki.begin() + 12), prefix);
  EXPECT_EQ(Bytes(spki.begin() + 12, spki.end()), Bytes(key.begin(), key.end()));
}

TEST(PinningTest, VerifierAcceptsOnlyTheExactSpki) {
  auto provider = CryptoProvider::create();
  ASSERT_TRUE(provider.ok());
  const Spki spki = ed25519_spki(test_key());
  PinnedDeviceKey pin(spki, *provider);

  Bytes exact(spki.begin(), spki.end());
  Spki last_byte_spki = spki, first_byte_spki = spki;
  // One flipped bit at either end shows that the comparison covers the full range and does not
  // stop short of the first or last byte.
  last_byte_spki[kSpkiSize - 1] ^= 1;
  first_byte_spki[0] ^= 0x80;
  Bytes last_byte(last_byte_spki.begin(), last_byte_spki.end());
  Bytes first_byte(first_byte_spki.begin(), first_byte_spki.end());
  // The right key followed by one zero byte: a comparison of just the first kSpkiSize bytes would
  // accept it.
  Bytes longer(exact.size() + 1, 0);
  std::copy(exact.begin(), exact.end(), longer.begin());
  Bytes shorter(exact.begin(), exact.end() - 1);
  // A certificate that merely contains the right key: an outer SEQUENCE around other fields and
  // the SPKI. Only the bare SPKI matches.
  const std::uint8_t outer[] = {0x30, 0x81, 0x80, 0x30, 0x03, 0x02, 0x01, 0x02};
  Bytes certificate(sizeof outer + exact.size());
  std::copy(std::begin(outer), std::end(outer), certificate.begin());
  std::copy(exact.begin(), exact.end(), certificate.begin() + sizeof outer);

  // `presented` is a reference. The temporary in the "empty" row is bound during brace
  // initialisation, so it lives as long as the array.
  struct Case {
    const char* what;
    const Bytes& presented;
    bool accepted;
  };
  const Case cases[] = {{"exact", exact, true},          {"last byte differs", last_byte, false},
                        {"first byte differs", first_byte, false}, {"extra byte", longer, false},
                        {"one byte short", shorter, false}, {"certificate with the key", certificate, false},
                        {"empty", Bytes{}, false}};
  for (const auto& c : cases) EXPECT_EQ(pin.matches(c.presented), c.accepted) << c.what;
}

TEST(PinningTest, TextForms) {
  auto provider = CryptoProvider::create();
  ASSERT_TRUE(provider.ok());
  PinnedDeviceKey pin(ed25519_spki(test_key()), *provider);
  const std::string text = pin.text();
  // The hex text is the 12-byte prefix followed by the start of the test key, a0 a1 a2.
  EXPECT_TRUE(text.starts_with("PinnedDeviceKey { expected_spki: 302a300506032b6570032100a0a1a2")) << text;
  EXPECT_NE(text.find(", provider: CryptoProvider { cipher_suites: ["), std::string::npos) << text;
  EXPECT_NE(text.find("signature_verification_algorithms: [EdDSA-Ed25519]"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" } }")) << text;
}

TEST(PinningTest, InstallingTheProviderTwiceKeepsTheFirst) {
  install_crypto_provider();
  auto first = default_crypto_provider();
  ASSERT_NE(first, nullptr);
  install_crypto_provider();
  // The same pointer as before means the second call left the installed object in place instead of
  // replacing it with an equal one.
  EXPECT_EQ(default_crypto_provider(), first);
}

// The key depends on the seed alone: equal seeds give equal encodings, and changing one byte of
// the seed changes the result.
TEST(PinningTest, IdentityPresentsTheKeyOfItsSeed) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  auto id = RawKeyIdentity::from_ed25519_seed(seed);
  ASSERT_TRUE(id.ok()) << id.error().joined();
  auto again = RawKeyIdentity::from_ed25519_seed(seed);
  EXPECT_EQ((*id)->spki(), (*again)->spki());
  // Ties the two accessors together: what the identity presents is the encoding of the public key
  // it reports.
  EXPECT_EQ((*id)->spki(), ed25519_spki((*id)->public_key()));
  seed[0] = 8;
  EXPECT_NE((*RawKeyIdentity::from_ed25519_seed(seed))->spki(), (*id)->spki());
}

}  // namespace
