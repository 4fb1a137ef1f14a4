/*
 * Tests the building blocks below the metadata chain: the BLAKE3 digest, key parsing, signature
 * checks, artifact checks and version order. Keys are made by the test support class Key, which
 * signs with its private half and gives its public half as base64 text. Bad input is mostly
 * derived from a good value by one change, so that the refusal can be tied to that change.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/update/keys.hpp"
#include "support/signed_metadata.hpp"
#include "dorv/update/version.hpp"

using namespace dorv_update;
using update_test::Key;

namespace {

TEST(Blake3, OfficialVectors) {
  // The vectors lie outside the source directory, so the path is built from a macro that the build
  // must define.
  std::ifstream in(std::string(DORV_SOURCE_DIR) + "/../shared/testdata/blake3-test-vectors.json");
  ASSERT_TRUE(in) << "test vectors missing";
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = dorv::json::parse(ss.str());
  ASSERT_TRUE(doc.ok());
  const auto* cases = doc->root.find("cases");
  ASSERT_TRUE(cases && !cases->items.empty());
  for (const auto& c : cases->items) {
    const std::size_t len = c.find("input_len")->u;
    std::string input(len, '\0');
    // The vectors use input bytes that count 0 to 250 and then start again, so byte 251 is 0.
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<char>(i % 251);
    // blake3_hex gives 32 bytes, or 64 hex digits, so only that much of the listed hash is
    // compared.
    EXPECT_EQ(blake3_hex(input), c.find("hash")->str.substr(0, 64)) << "input_len " << len;
  }
}

TEST(Keys, TrustAnchorText) {
  Key k;
  // White space around the key is removed by decode_base64, as when the text comes from a file
  // with a final newline.
  auto ok = parse_root_keys("  " + k.pub() + "\n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->size(), 1u);

  // Proper base64 of 31 bytes gets past decoding, so the refusal comes from the length test.
  const std::string short_key = encode_base64(std::string(31, 'a'));
  EXPECT_EQ(parse_root_keys(short_key).error().message(), "bad key or signature length");
  // 32 bytes that are not a valid point (the identity has small order).
  std::string identity(32, '\0');
  // A point is stored as its little-endian y, so a first byte of 1 followed by zeros means y = 1.
  identity[0] = 1;
  EXPECT_EQ(parse_root_keys(encode_base64(identity)).error().message(), "bad key or signature length");
  std::string bad = k.pub();
  // An asterisk is no base64 symbol, so decoding stops at offset 3 and the error has the B64 kind
  // and not the length one.
  bad[3] = '*';
  auto r = parse_root_keys(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VerifyError::Kind::B64);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the text free.
  EXPECT_EQ(r.error().message().rfind("base64 decode: ", 0), 0u);
}

TEST(Keys, SignatureChecks) {
  Key k;
  auto key = parse_pubkey(k.pub());
  ASSERT_TRUE(key.ok());
  const std::string sig = k.sign("message");
  EXPECT_TRUE(verify_sig(*key, "message", " " + sig + "\n"));
  EXPECT_FALSE(verify_sig(*key, "messagE", sig));
  // 63 bytes of valid base64, and a non-canonical S (S + L), are simply invalid.
  auto raw = decode_base64(sig);
  // 63 bytes encode to 84 symbols with no padding, so only the length test can refuse them.
  EXPECT_FALSE(verify_sig(*key, "message", encode_base64(raw->substr(0, 63))));
  std::string s = *raw;
  // The order of the Ed25519 base point, lowest byte first. Adding it to S leaves the signature
  // equation true, so only a check that S is in range refuses the result.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // S is the second half of the signature, hence the offset 32. The sum runs bytewise with a
    // carry: 0xff + 0xed is 0x1ec, which stores 0xec and carries 1. Nothing is carried out of the
    // last byte, because S + L is below 2L and fits in 32 bytes.
    unsigned v = static_cast<unsigned char>(s[32 + i]) + L[i] + carry;
    s[32 + i] = static_cast<char>(v & 0xff);
    carry = v >> 8;
  }
  EXPECT_FALSE(verify_sig(*key, "message", encode_base64(s)));
  EXPECT_FALSE(verify_with_pubkey("not a key", "message", sig));
}

TEST(Artifact, Checks) {
  Key rel, other;
  const std::string bytes = "release file bytes";
  // Builds a fresh valid artifact for each call, so a change made for one case does not reach the
  // others.
  auto base = [&] {
    Artifact a;
    a.url = "https://h/f";
    a.size = bytes.size();
    a.blake3 = blake3_hex(bytes);
    a.sha256 = sha256_hex(bytes);
    a.sig = rel.sign(bytes);
    return a;
  };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const std::vector<std::string> keys{rel.pub()};
  struct Case {
    const char* name;
    Artifact a;
    std::vector<std::string> keys;
    std::string bytes;
    bool ok;
  };
  Artifact upper_hashes = base();
  upper_hashes.blake3 = upper(upper_hashes.blake3);
  upper_hashes.sha256 = upper(*upper_hashes.sha256);
  Artifact wrong_sha = base();
  wrong_sha.sha256 = sha256_hex("other");
  Artifact no_sha = base();
  no_sha.sha256.reset();
  Artifact empty_sha = base();
  // Set but empty, unlike the reset value above: the digest is then compared and fails on its
  // length.
  empty_sha.sha256 = "";
  // The digests and signature in base() belong to the original bytes. Adding "!" therefore fails
  // at the first digest, while the cases with no key or a foreign key pass both digests and fail
  // at the signature. The malformed key stands first in its list to show that the search goes on
  // past it.
  const Case cases[] = {
      {"good", base(), keys, bytes, true},
      {"digests in upper case", upper_hashes, keys, bytes, true},
      {"wrong sha256", wrong_sha, keys, bytes, false},
      {"no sha256 goes on to the signature", no_sha, keys, bytes, true},
      {"empty sha256 is checked", empty_sha, keys, bytes, false},
      {"tampered bytes", base(), keys, bytes + "!", false},
      {"no release keys", base(), {}, bytes, false},
      {"signed by another key", base(), {other.pub()}, bytes, false},
      {"a malformed key is skipped", base(), {"%%%", other.pub(), rel.pub()}, bytes, true},
  };
  for (const Case& c : cases) {
    auto r = verify_artifact(c.a, c.bytes, c.keys);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "artifact integrity/signature check failed");
    }
  }
}

TEST(VersionOrderMore, OlderAndCompare) {
  EXPECT_TRUE(version_older("1.2.0-rc1", "1.2.0"));
  EXPECT_FALSE(version_older("0.2.56", "0.2.56"));
  EXPECT_TRUE(version_older("1.4.0", "1.5"));
  // An empty text reads as 0, and 1.4.0 is not older than that.
  EXPECT_FALSE(version_older("1.4.0", ""));
  // The dash in the build text marks the left side as a prerelease, so it sorts below the plain
  // 1.2.
  EXPECT_EQ(compare_versions("1.2+b-x", "1.2"), std::strong_ordering::less);
  EXPECT_EQ(compare_versions("1.2", " v1.2.0 "), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("0.2.57", "0.2.56"), std::strong_ordering::greater);
}

}  // namespace
