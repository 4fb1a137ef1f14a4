/*
 * Feeds hand-written base64 and JSON to the update metadata readers and checks what they accept,
 * which defaults they fill in and how they refuse the rest. A reader returns either a value or an
 * error, so the tests check ok() before they use the value. Refusals are mostly matched by the
 * start of the message, which leaves the later wording free. The cases run from the base64 layer
 * through the envelope to the root, timestamp and manifest payloads.
 */
#include "dorv/update/formats.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/signed_metadata.hpp"

using namespace dorv_update;

namespace {

std::string b64(std::string_view s) { return encode_base64(s); }

// Gives "read" on success, so one comparison covers both outcomes: a prefix check for "json parse:
// " also fails when the input was wrongly accepted.
template <class T>
std::string error_of(const Verified<T>& r) {
  return r.ok() ? "read" : r.error().message();
}

// compare() clamps the length to what s holds, so a string shorter than the prefix is unequal and
// does not throw.
bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

TEST(Formats, PayloadBase64Rules) {
  // Seven bytes leave one over after two groups of three, so the text ends in "==". The stripping
  // loop further down needs that padding to be there.
  const std::string text = b64("{\"a\":1}");
  ASSERT_EQ(text.back(), '=');
  auto spaced = decode_payload("  " + text + "\n");
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(*spaced, "{\"a\":1}");
  // Unicode white space (U+00A0, U+3000) is trimmed too.
  EXPECT_TRUE(decode_payload("\xc2\xa0" + text + "\xe3\x80\x80").ok());

  std::string unpadded = text;
  while (unpadded.back() == '=') unpadded.pop_back();
  auto r = decode_payload(unpadded);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VerifyError::Kind::B64);
  EXPECT_TRUE(starts_with(r.error().message(), "base64 decode: "));

  // Stray bits in the last symbol ("QR==" is not canonical for one byte, "QQ==" is).
  EXPECT_TRUE(decode_payload("QQ==").ok());
  // Q is 16 and R is 17, so "QR" is 010000 010001: the byte 01000001 and four spare bits 0001.
  // With "QQ" the spare bits are 0000.
  EXPECT_FALSE(decode_payload("QR==").ok());
  // Junk after the padding, or inside the text.
  EXPECT_FALSE(decode_payload("QQ==QQ==").ok());
  // White space is trimmed at the ends only; a space between symbols is an error.
  EXPECT_FALSE(decode_payload("Q Q==").ok());
  EXPECT_FALSE(decode_payload("QQ-=").ok());
}

TEST(Formats, FileSizeLimit) {
  const std::string base = R"({"payload_b64":"e30=","signatures":[]})";
  // JSON allows trailing spaces, so the padding changes the size and nothing else: 38 bytes of
  // text plus 1048538 spaces.
  std::string exact = base + std::string(kMaxMetadataBytes - base.size(), ' ');
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_EQ(error_of(parse_envelope(exact)), "read");
  // The limit itself is still accepted and one byte more is not. The size error shares the Json
  // kind, and its whole message is compared.
  auto r = parse_envelope(exact + " ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VerifyError::Kind::Json);
  EXPECT_EQ(r.error().message(), "json parse: metadata too large: 1048577 bytes > 1048576");
}

TEST(Formats, EnvelopeShape) {
  // An unknown field is skipped along with whatever is nested in it.
  EXPECT_EQ(error_of(parse_envelope(R"({"payload_b64":"e30=","signatures":[],"x":{"y":[1,{"z":[]}]}})")), "read");
  // The positional form works at both levels: the envelope is an array, and so is the signature
  // inside it.
  EXPECT_EQ(error_of(parse_envelope(R"(["e30=",[["k","ed25519","s"]]])")), "read");
  EXPECT_TRUE(starts_with(error_of(parse_envelope(R"({"payload_b64":"e30="})")),
                          "json parse: missing field `signatures`"));
  // Repeating a known field is an error even when both values are the same.
  EXPECT_TRUE(starts_with(error_of(parse_envelope(R"({"payload_b64":"e30=","payload_b64":"e30=","signatures":[]})")),
                          "json parse: duplicate field `payload_b64`"));
  EXPECT_TRUE(starts_with(error_of(parse_envelope(R"({"payload_b64":"e30=","signatures":[]} x)")), "json parse: "));
  EXPECT_TRUE(starts_with(error_of(parse_envelope(R"(["e30=",[],1])")), "json parse: "));
  // The brackets balance, so depth is the only thing wrong here. It sits under an unknown field,
  // which shows that skipped values count towards the nesting limit too.
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(starts_with(error_of(parse_envelope(R"({"payload_b64":"e30=","signatures":[],"x":)" + deep + "}")),
                          "json parse: "));
}

TEST(Formats, RootDefaultsAndRoles) {
  auto root = read_root(R"({"policy_epoch":1,"keys":[{"keyid":"a","pubkey":"p","role":"timestamp"}]})");
  ASSERT_TRUE(root.ok()) << root.error().message();
  EXPECT_EQ(root->thresholds.release, 1u);
  EXPECT_EQ(root->thresholds.timestamp, 1u);
  EXPECT_TRUE(root->keys[0].channels.empty());

  // Defaults apply per field: giving only the release threshold leaves the timestamp one at 1.
  auto partial = read_root(R"({"policy_epoch":1,"keys":[],"thresholds":{"release":2}})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->thresholds.release, 2u);
  EXPECT_EQ(partial->thresholds.timestamp, 1u);

  // Role names are case-sensitive.
  EXPECT_TRUE(starts_with(error_of(read_root(R"({"policy_epoch":1,"keys":[{"keyid":"a","pubkey":"p","role":"Release"}]})")),
                          "json parse: "));
  EXPECT_TRUE(starts_with(error_of(read_root(R"({"policy_epoch":-1,"keys":[]})")), "json parse: "));
  // Null is not the same as absent: thresholds may be left out but may not be null.
  EXPECT_TRUE(starts_with(error_of(read_root(R"({"policy_epoch":1,"keys":[],"thresholds":null})")), "json parse: "));
}

TEST(Formats, TimestampDefaults) {
  // Left without its closing brace so that each case can append further fields before closing the
  // object.
  const std::string head = R"({"schema":1,"timestamp_epoch":2,"current":{"stable":{"version":"1","manifest_blake3":"aa"}})";
  // For allow_downgrade, a missing field and an explicit null both read as no rule.
  for (const std::string& text : {head + "}", head + R"(,"allow_downgrade":null})"}) {
    auto ts = read_timestamp(text);
    ASSERT_TRUE(ts.ok()) << ts.error().message();
    EXPECT_TRUE(ts->yanked.empty());
    EXPECT_TRUE(ts->revoked_keyids.empty());
    EXPECT_EQ(ts->min_version, "");
    EXPECT_EQ(ts->signed_at, "");
    EXPECT_FALSE(ts->allow_downgrade.has_value());
  }
  auto with_rule = read_timestamp(head + R"(,"allow_downgrade":{"target":"x","max_epoch":3}})");
  ASSERT_TRUE(with_rule.ok());
  EXPECT_EQ(with_rule->allow_downgrade->max_epoch, 3u);
  // A rule that lacks max_epoch fails the whole read; it is not dropped as if there were no rule.
  EXPECT_FALSE(read_timestamp(head + R"(,"allow_downgrade":{"target":"x"}})").ok());
  EXPECT_FALSE(read_timestamp(head + R"(,"yanked":null})").ok());
  // 4294967296 is 2^32, one more than a 32-bit unsigned schema can hold; the next line takes the
  // largest value that fits.
  EXPECT_FALSE(read_timestamp(R"({"schema":4294967296,"timestamp_epoch":2,"current":{}})").ok());
  EXPECT_TRUE(read_timestamp(R"({"schema":4294967295,"timestamp_epoch":2,"current":{}})").ok());

  // A channel given twice keeps the later entry; an array holds the fields in order.
  auto dup = read_timestamp(
      R"({"schema":1,"timestamp_epoch":2,"current":{"s":{"version":"1","manifest_blake3":"a"},"s":{"version":"2","manifest_blake3":"b"}}})");
  ASSERT_TRUE(dup.ok());
  EXPECT_EQ(dup->current.at("s").version, "2");
  // The fifth element lands in yanked, and the fields after it may be left off the end.
  auto arr = read_timestamp(R"([1,2,"t",{},["0.1"]])");
  ASSERT_TRUE(arr.ok()) << arr.error().message();
  EXPECT_EQ(arr->yanked, std::vector<std::string>{"0.1"});
}

TEST(Formats, ManifestShape) {
  const std::string head = R"({"schema":1,"channel":"stable","version":"1.0","manifest_epoch":1)";
  auto m = read_manifest(head + R"(,"artifacts":{}})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_TRUE(m->components.empty());
  EXPECT_EQ(m->min_version, "");
  // Unlike components and min_version, artifacts has no default, so an empty map must be written
  // out.
  EXPECT_TRUE(starts_with(error_of(read_manifest(head + "}")), "json parse: missing field `artifacts`"));

  // Combines an unknown nested field with a component name given twice. The later entry wins,
  // hence url "u2", and its sha256 keeps the upper case it was written in.
  auto comps = read_manifest(head + R"(,"artifacts":{},"other":{"k":[{"x":1}]},"components":{"dorv-cli":{"t":)"
                                    R"({"url":"u","size":3,"blake3":"b","sig":"s","sha256":null}},)"
                                    R"("dorv-cli":{"t":{"url":"u2","size":4,"blake3":"b","sig":"s","sha256":"AB"}}}})");
  ASSERT_TRUE(comps.ok()) << comps.error().message();
  const Artifact& a = comps->components.at("dorv-cli").at("t");
  EXPECT_EQ(a.url, "u2");
  EXPECT_EQ(a.sha256, std::optional<std::string>("AB"));
  auto null_sha = read_manifest(head + R"(,"artifacts":{"t":{"url":"u","size":3,"blake3":"b","sig":"s","sha256":null}}})");
  ASSERT_TRUE(null_sha.ok());
  EXPECT_FALSE(null_sha->artifacts.at("t").sha256.has_value());
  EXPECT_TRUE(starts_with(error_of(read_manifest(head + R"(,"artifacts":{"t":{"url":"u","size":-3,"blake3":"b","sig":"s"}}})")),
                          "json parse: "));
}

}  // namespace
