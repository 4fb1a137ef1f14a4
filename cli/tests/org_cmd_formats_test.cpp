// The pure pieces of the org commands: custody envelopes, the recovery kit's secret and check
// value, the text rules for keys and labels, grant tokens, agent versions, signed lock reports and
// the creation of the key file.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "org/announce.hpp"
#include "org/custodians.hpp"
#include "org/custody.hpp"
#include "org/signing.hpp"
#include "org/signing_key.hpp"
#include "org/sweep.hpp"
#include "org_cmd_fixture.hpp"

namespace {

using namespace org_test;
namespace org = dorv_cli::org;

// Fills the whole seed with one repeated byte, so a key pair is the same on each run and two
// different fill values stand for two different keys.
org::SigningSeed seed_of(std::uint8_t fill) {
  org::SigningSeed s;
  s.bytes.fill(fill);
  return s;
}
// The operator key has its own seed type, separate from the org's signing seed, although both are
// filled the same way here.
dorv_session::opkey::Seed operator_seed(std::uint8_t fill) {
  dorv_session::opkey::Seed s;
  s.bytes.fill(fill);
  return s;
}
// Searches for the quoted name, a colon and an opening quote, which is name.size() + 4 characters:
// for epk that is 7. The member must be present, written without a space after the colon and with
// no escaped quote in its value.
std::string member(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":\"") + name.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

TEST(CustodyEnvelope, OpensOnlyForTheMachineItWasSealedTo) {
  const auto org_seed = seed_of(7);
  const auto machine_a = operator_seed(1), machine_b = operator_seed(2);
  const std::string key_a = dorv_session::opkey::public_key_b64(machine_a);

  auto sealed = org::seal_seed(org_seed, key_a);
  ASSERT_TRUE(sealed.ok()) << sealed.error().joined();
  EXPECT_TRUE(sealed->starts_with("{\"epk\":\"")) << *sealed;
  // 32 bytes in base64 without padding: ten groups of three bytes give 40 characters and the last
  // two bytes give 3 more.
  EXPECT_EQ(member(*sealed, "epk").size(), 43u);
  // 64 characters decode to 48 bytes, the 32 of the seed and 16 more, which is the room an
  // authentication tag takes.
  EXPECT_EQ(member(*sealed, "ct").size(), 64u);
  auto again = org::seal_seed(org_seed, key_a);
  EXPECT_NE(*sealed, *again);  // a fresh ephemeral key every time

  auto opened = org::open_envelope(*sealed, machine_a);
  ASSERT_TRUE(opened.ok()) << opened.error().joined();
  EXPECT_EQ(opened->bytes, org_seed.bytes);

  const std::string not_for_us = "this envelope is not for this machine's key (or it has been tampered with)";
  // A wrong machine key and an altered ciphertext give the same message, because a failed
  // authentication cannot tell the two apart.
  EXPECT_EQ(org::open_envelope(*sealed, machine_b).error().message(), not_for_us);
  std::string tampered = *sealed;
  // The 6 skips the quoted name, the colon and the opening quote. The swapped character stays
  // within the base64 alphabet, so the envelope still decodes at its full length and the failure
  // comes from decryption, not from the format check.
  const auto ct_at = tampered.find("\"ct\":\"") + 6;
  tampered[ct_at] = tampered[ct_at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(org::open_envelope(tampered, machine_a).error().message(), not_for_us);
}

TEST(CustodyEnvelope, RefusesBadInputBeforeAnyDecryption) {
  const auto machine = operator_seed(1);
  const std::string zero_epk = b64(std::array<std::uint8_t, 32>{}.data(), 32);  // low order: all-zero result
  const std::string ct = std::string(64, 'A');
  struct Case {
    std::string envelope;
    std::string error;
  };
  // The third case pairs the low-order key with a bad ciphertext and expects the ciphertext
  // message, so both fields are decoded before the key exchange runs. AAAA is valid base64 but
  // decodes to 3 bytes instead of 32.
  const std::vector<Case> cases = {
      {R"({"epk":")" + zero_epk + R"(","ct":")" + ct + R"("})",
       "refusing a custody key exchange that contributed no entropy (low-order point)"},
      {R"({"epk":"AAAA","ct":")" + ct + R"("})", "malformed custody envelope (ephemeral key)"},
      {R"({"epk":")" + zero_epk + R"(","ct":"A="})", "malformed custody envelope (ciphertext)"},
      {R"({"ct":")" + ct + R"("})", "the stored custody envelope is malformed"},
  };
  for (const auto& c : cases) {
    auto r = org::open_envelope(c.envelope, machine);
    ASSERT_FALSE(r.ok()) << c.envelope;
    EXPECT_EQ(r.error().message(), c.error) << c.envelope;
  }
  EXPECT_EQ(org::seal_seed(seed_of(7), "AAAA").error().message(), "that is not a 32-byte operator key");
}

TEST(CustodyEnvelope, KeyAndNonceFollowTheDerivation) {
  std::array<std::uint8_t, 32> shared{}, epk{}, rpk{};
  // Three different fill values, so that swapping any two inputs changes the digest and the test
  // notices.
  shared.fill(3), epk.fill(1), rpk.fill(2);
  const auto kn = org::custody_key_nonce(shared, epk, rpk);
  // Rebuilds the derivation by hand: a label, then the ephemeral key, the recipient key and the
  // shared secret. A change to the label or to the order would leave envelopes that are already
  // stored impossible to open.
  std::string key_input = "dorv-org-custody-v1key" + std::string(32, '\1') + std::string(32, '\2') + std::string(32, '\3');
  // The shared secret goes into the key but not into the nonce, which depends on the two public
  // keys alone.
  std::string nonce_input = "dorv-org-custody-v1nonce" + std::string(32, '\1') + std::string(32, '\2');
  unsigned char want_key[32], want_nonce[32];
  crypto_hash_sha256(want_key, reinterpret_cast<const unsigned char*>(key_input.data()), key_input.size());
  crypto_hash_sha256(want_nonce, reinterpret_cast<const unsigned char*>(nonce_input.data()), nonce_input.size());
  EXPECT_EQ(0, std::memcmp(kn.key.data(), want_key, 32));
  // The digest has 32 bytes and the nonce is its first 12, so the rest is not compared.
  EXPECT_EQ(0, std::memcmp(kn.nonce.data(), want_nonce, 12));
}

TEST(RecoveryKit, SecretGroupsAndCheckValue) {
  const auto seed = seed_of(7);
  const std::string secret = org::kit_secret_text(seed);
  // 43 characters in groups of four make ten full groups and one of three, with ten spaces between
  // them: 43 + 10 = 53.
  ASSERT_EQ(secret.size(), 53u);
  EXPECT_EQ(secret[4], ' ');
  // Ten groups of four, each with its space, fill positions 0 to 49, so the last group starts at
  // 50 and must hold no space.
  EXPECT_EQ(secret.substr(50).find(' '), std::string::npos);
  // The check value keeps its leading zero: find a seed whose digest starts below 0x10.
  for (int fill = 0; fill < 256; ++fill) {
    // Every fill value is checked, not just one that suits. Digest bytes 0x0a and 0xf3 must read
    // 0af3, while a format without zero padding would give af3.
    const auto s = seed_of(static_cast<std::uint8_t>(fill));
    unsigned char d[32];
    crypto_hash_sha256(d, s.bytes.data(), 32);
    char want[5];
    std::snprintf(want, sizeof want, "%02x%02x", d[0], d[1]);
    ASSERT_EQ(org::kit_check_value(s), want);
  }
  const std::string kit = org::recovery_kit_text(seed);
  EXPECT_TRUE(kit.starts_with("\n\u2500\u2500\u2500 dorv recovery kit \u2500"));
  // The typed check value may carry blanks and a line end, as it does when read from a prompt.
  EXPECT_TRUE(org::compare_kit_check(seed, " " + org::kit_check_value(seed) + "\n").ok());
}

TEST(RecoveryKit, SecretsThatAreNotAKit) {
  const auto seed = seed_of(7);
  const std::string text = b64(seed.bytes.data(), 32);
  std::string bad_bits = text;
  // 43 characters carry 258 bits and the seed needs 256, so the last character has two spare bits.
  // B is 000001 and C is 000010, so either one sets a spare bit and the text is not the canonical
  // form.
  bad_bits.back() = bad_bits.back() == 'B' ? 'C' : 'B';  // 43rd character: low bits must be zero
  for (const std::string& s : {text.substr(0, 42), text + "A", text.substr(0, 42) + "=", "+" + text.substr(1),
                               "/" + text.substr(1), bad_bits}) {
    auto r = org::parse_kit_secret(s);
    ASSERT_FALSE(r.ok()) << s;
    EXPECT_EQ(r.error().message(), "that does not look like a recovery kit (expected the 43-character secret)");
  }
  // The blanks between the groups and a CR LF ending are dropped before the length is checked, so
  // a kit can be typed as it was printed.
  auto spaced = org::parse_kit_secret(" " + org::kit_secret_text(seed) + "\r\n");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(spaced->bytes, seed.bytes);
}

TEST(OrgTextRules, KeysAndLabels) {
  const std::string k43(43, 'a');
  EXPECT_TRUE(org::is_b64url_key(k43));
  // Eight characters covering both ends of each range and the two URL-safe symbols, plus 35 more,
  // make the required 43.
  EXPECT_TRUE(org::is_b64url_key("AZaz09-_" + std::string(35, 'x')));
  for (const std::string& s : {std::string(42, 'a'), std::string(44, 'a'), "+" + k43.substr(1), "/" + k43.substr(1),
                               "=" + k43.substr(1), " " + k43.substr(1)})
    EXPECT_FALSE(org::is_b64url_key(s)) << s;

  // A label has 1 to 80 characters: 80 pass here, while 81 and the empty string are refused below.
  EXPECT_TRUE(org::valid_grant_label(std::string(80, 'a')));
  EXPECT_TRUE(org::valid_grant_label("Ann laptop-2 @home.v1_x"));
  for (const std::string& s : {std::string(81, 'a'), std::string(), std::string("a/b"), std::string("a|b"),
                               std::string("caf\u00e9")})
    EXPECT_FALSE(org::valid_grant_label(s)) << s;

  // A host name becomes a label the grant check accepts.
  const std::pair<std::string, std::string> hosts[] = {
      {"laptop-a", "laptop-a"},   {"caf\u00e9|x\tz", "caf--x-z"}, {"\u00e9\u00e9", "operator"},
      {"a\x01", "a"},             {std::string(90, 'h'), std::string(80, 'h')}, {"   ", "operator"},
  };
  // In the second host the accented letter counts as one character, not as its two UTF-8 bytes, so
  // it and the bar give two dashes. A name with nothing usable left becomes operator.
  for (const auto& [host, label] : hosts) {
    EXPECT_EQ(org::grant_label_for_host(host), label) << host;
    EXPECT_TRUE(org::valid_grant_label(org::grant_label_for_host(host))) << host;
  }
}

TEST(OrgTextRules, AgentVersions) {
  // The lock needs 0.2.38 or later. Text after the patch number does not count against a version,
  // and 0.3 passes without a patch number because its minor number already decides.
  for (const char* v : {"0.2.38", "0.2.38-rc1", "0.3", "1.0.0+build"})
    EXPECT_TRUE(org::agent_supports_lock(std::string(v))) << v;
  // 0.2 fails since no patch number shows it has reached 38. A leading v or a part that is not a
  // number makes the version unreadable, which counts as unsupported, like a missing one.
  for (const char* v : {"0.2.37", "0.2", "v0.2.40", "0", "0.x.40"}) EXPECT_FALSE(org::agent_supports_lock(std::string(v))) << v;
  EXPECT_FALSE(org::agent_supports_lock(std::nullopt));
}

TEST(OrgTextRules, GrantTokens) {
  const org::GrantBlob blob{std::string(43, 'k'), "laptop", std::string(86, 's')};
  const std::string token = org::encode_grant_blob(blob);
  auto back = org::decode_grant_blob("\n " + token + " \t");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, blob);
  EXPECT_EQ(org::decode_grant_blob("not a token!").error().message(),
            "that grant is not a valid token (copy the whole line)");
  // The first 40 characters are whole groups of four, so the cut text gets past the token check
  // and fails on its contents, with a different message.
  EXPECT_EQ(org::decode_grant_blob(token.substr(0, 40)).error().message(), "that grant is malformed");
}

TEST(LockReport, ChecksInOrder) {
  TestKey device(5);
  const std::string nonce = std::string(32, 'N');
  const std::string org_key = std::string(43, 'o');
  // Signs whatever nonce and key it is given, so a case can carry a genuine signature over a wrong
  // statement. An empty key stands for a device that reports no lock.
  auto sign = [&](const std::string& n, std::optional<std::string_view> key) {
    const auto sig = pc::sign_text(device.seed, pc::status_message(n, key));
    return b64(sig.data(), sig.size());
  };
  auto ok = org::verify_lock_report(device.public_text, nonce, nonce, org_key, sign(nonce, org_key));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, org_key);
  auto none = org::verify_lock_report(device.public_text, nonce, nonce, std::nullopt, sign(nonce, std::nullopt));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  const std::string other = std::string(32, 'M');
  struct Case {
    std::string key, reported_nonce, sig;
    std::optional<std::string> org;
    std::string error;
  };
  // Each case is sound up to the check it aims at. The second is honestly signed for the other
  // nonce and the fourth for the bad key text, so the signature is not what fails. In the last,
  // the device signed that it has no lock while the report claims one.
  const std::vector<Case> cases = {
      {"AAAA", nonce, sign(nonce, org_key), org_key, "the relay sent a malformed device key"},
      {device.public_text, other, sign(other, org_key), org_key,
       "the device answered a different question (nonce mismatch) \u2014 treat this as a failure"},
      {device.public_text, nonce, "AAAA", org_key, "malformed signature on the org-lock report"},
      {device.public_text, nonce, sign(nonce, "a|b"), std::string("a|b"),
       "the device reported an org key that is not a plain base64url key"},
      {device.public_text, nonce, sign(nonce, std::nullopt), org_key,
       "the org-lock report is not signed by this device's key \u2014 do not trust it"},
  };
  for (const auto& c : cases) {
    auto r = org::verify_lock_report(c.key, nonce, c.reported_nonce, c.org, c.sig);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(SigningKeyFile, CreatedOnceAndReadBack) {
  dorv_test::TempDir dir;
  // The sub directory is not created here, so making the key file has to create it too. The key
  // file lands beside the config file.
  const std::string config = dir.path() + "/sub/config.json";
  const auto seed = seed_of(7);
  ASSERT_TRUE(org::create_signing_key_file(config, seed).ok());
  const std::string path = dir.path() + "/sub/org_signing_key.json";
  const std::string text = dorv_test::read_file(path);
  EXPECT_EQ(text, "{\n  \"seed\": \"" + b64(seed.bytes.data(), 32) + "\"\n}");
  auto loaded = org::load_signing_key(config);
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ((*loaded)->bytes, seed.bytes);

  // A different seed is used so that an overwrite would show in the comparison of the file text at
  // the end.
  auto again = org::create_signing_key_file(config, seed_of(8));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().message().starts_with("an org signing key already exists at " + path + ". Refusing"));
  EXPECT_EQ(dorv_test::read_file(path), text);
}

}  // namespace
