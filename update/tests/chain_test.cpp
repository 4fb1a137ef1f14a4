/*
 * Runs the whole release check on a root, a timestamp and a manifest, and compares the outcome
 * with the expected release, error text or epoch floors. A Fleet holds the keys and field values;
 * a case edits it, files_of turns it into the three files, and verify hands them to verify_release
 * with the fleet's anchor as the only root key. Edits to the Fleet must come before files_of,
 * since the files are plain text from then on. Cases that need a special signature replace a
 * single file with an envelope built by hand.
 */
#include "dorv/update/chain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/signed_metadata.hpp"

using dorv_update::Floors;
using update_test::envelope;
using update_test::Fleet;
using update_test::Key;
using update_test::role_key;
using update_test::sig_json;

namespace {

struct Files {
  std::string root, timestamp, manifest;
};

// A snapshot: later changes to the Fleet do not reach these strings.
Files files_of(const Fleet& f) { return {f.root_file(), f.timestamp_file(), f.manifest_file()}; }

// floors goes in and out by reference. The check may raise some of them even when it ends in a
// refusal, as the EpochFloors test shows.
dorv_update::Verified<dorv_update::VerifiedRelease> verify(const Fleet& f, const Files& files, Floors& floors) {
  auto keys = dorv_update::parse_root_keys(f.anchor.pub());
  EXPECT_TRUE(keys.ok());
  return dorv_update::verify_release(*keys, files.root, files.timestamp, files.manifest, f.channel, floors);
}

// Takes floors by value, so the caller's copy stays as it was. Success gives the word "verified",
// which lets one string comparison cover both outcomes.
std::string failure(const Fleet& f, const Files& files, Floors floors = {}) {
  auto r = verify(f, files, floors);
  return r.ok() ? "verified" : r.error().message();
}

TEST(Chain, GoodChainVerifiesAndRaisesFloors) {
  Fleet f;
  // The three epochs differ from one another, so a mix-up between floors would show in the result.
  f.policy_epoch = 3;
  f.timestamp_epoch = 9;
  f.manifest_epoch = 5;
  // The JSON nests component name, then target, then artifact.
  f.components = R"({"dorv-cli":{"x86_64-pc-windows-msvc":)" +
                 update_test::artifact_json("https://h/dorv", "bin", f.rel_key) + "}}";
  // The order is policy, manifest, timestamp. The policy floor equals its epoch of 3 and must
  // pass; the others go from 4 to 5 and from 2 to 9.
  Floors floors{3, 4, 2};
  auto r = verify(f, files_of(f), floors);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->version, "0.2.57");
  EXPECT_EQ(r->channel, "stable");
  EXPECT_TRUE(r->installable);
  EXPECT_EQ(r->release_keys, std::vector<std::string>{f.rel_key.pub()});
  EXPECT_EQ(r->components.at("dorv-cli").count("x86_64-pc-windows-msvc"), 1u);
  const Floors expected{3, 5, 9};
  // The raised floors must show both in the caller's object and in the returned release.
  EXPECT_EQ(floors, expected);
  EXPECT_EQ(r->floors, expected);
}

// Each case changes one thing of a good set and names the refusal it must give.
TEST(Chain, RefusalsNameTheFailure) {
  struct Case {
    const char* name;
    std::function<Files(Fleet&)> edit;
    // Compared as a prefix, so a case may leave out the tail of a long message.
    std::string expected;
  };
  const Case cases[] = {
      {"root signed only by a key the root lists",
       [](Fleet& f) {
         Files x = files_of(f);
         const std::string p = f.root_payload();
         // The signature is good and its key is listed in the root, but a root file must be signed
         // by the anchor passed in from outside, so it cannot vouch for itself.
         x.root = envelope(p, {sig_json("ts1", f.ts_key.sign(p))});
         return x;
       },
       "root metadata is not signed by a trusted root key"},
      {"root signature with alg Ed25519",
       [](Fleet& f) {
         Files x = files_of(f);
         const std::string p = f.root_payload();
         // The signature itself is valid; only the capital letter in the algorithm name makes it
         // not count.
         x.root = envelope(p, {sig_json("root", f.anchor.sign(p), "Ed25519")});
         return x;
       },
       "root metadata is not signed by a trusted root key"},
      {"root with no signatures",
       [](Fleet& f) {
         Files x = files_of(f);
         x.root = envelope(f.root_payload(), {});
         return x;
       },
       "root metadata is not signed by a trusted root key"},
      {"payload re-encoded with other white space than was signed",
       [](Fleet& f) {
         Files x = files_of(f);
         const std::string p = f.root_payload();
         // One added space leaves the JSON meaning the same, yet the signature covers the exact
         // payload bytes and no longer fits.
         x.root = envelope(p + " ", {sig_json("root", f.anchor.sign(p))});
         return x;
       },
       "root metadata is not signed by a trusted root key"},
      {"timestamp signed by the wrong key",
       [](Fleet& f) {
         Files x = files_of(f);
         const std::string p = f.timestamp_payload();
         // The key id names the timestamp key but the release key made the signature, so the id
         // alone does not help.
         x.timestamp = envelope(p, {sig_json("ts1", f.rel_key.sign(p))});
         return x;
       },
       "Timestamp metadata under threshold: need 1 valid signature(s)"},
      {"timestamp threshold 2 with one key signing twice",
       [](Fleet& f) {
         // Set before files_of, because the threshold is part of the root that gets signed there.
         f.thresholds = R"({"timestamp":2})";
         Files x = files_of(f);
         const std::string p = f.timestamp_payload();
         // Both signatures are valid, but they come from one key and count as one of the two
         // needed.
         x.timestamp = envelope(p, {sig_json("ts1", f.ts_key.sign(p)), sig_json("ts1", f.ts_key.sign(p))});
         return x;
       },
       "Timestamp metadata under threshold: need 2 valid signature(s)"},
      {"two key ids with the same public key count once",
       [](Fleet& f) {
         // Two ids share one public key. The refusal shows that distinct keys are counted, not
         // distinct ids.
         f.keys = "[" + role_key("ts1", f.ts_key, "timestamp") + "," + role_key("ts2", f.ts_key, "timestamp") + "," +
                  role_key("rel1", f.rel_key, "release") + "]";
         f.thresholds = R"({"timestamp":2})";
         Files x = files_of(f);
         const std::string p = f.timestamp_payload();
         x.timestamp = envelope(p, {sig_json("ts1", f.ts_key.sign(p)), sig_json("ts2", f.ts_key.sign(p))});
         return x;
       },
       "Timestamp metadata under threshold: need 2 valid signature(s)"},
      {"same key id twice: only the first key is tried",
       [](Fleet& f) {
         Key other;
         // The second ts1 entry holds the key that really signs. Since lookup by id stops at the
         // first entry, that signature is checked against the wrong key and fails.
         f.keys = "[" + role_key("ts1", f.ts_key, "timestamp") + "," + role_key("ts1", other, "timestamp") + "," +
                  role_key("rel1", f.rel_key, "release") + "]";
         Files x = files_of(f);
         const std::string p = f.timestamp_payload();
         x.timestamp = envelope(p, {sig_json("ts1", other.sign(p))});
         return x;
       },
       "Timestamp metadata under threshold: need 1 valid signature(s)"},
      {"timestamp key only for another channel",
       [](Fleet& f) {
         // The fourth argument limits the key to a list of channels. With no timestamp key left
         // for stable, the error is the missing key and not a missed threshold.
         f.keys = "[" + role_key("ts1", f.ts_key, "timestamp", R"(["beta"])") + "," +
                  role_key("rel1", f.rel_key, "release") + "]";
         return files_of(f);
       },
       "no trusted key for role Timestamp on channel stable"},
      {"release threshold 2 from root thresholds with only release given",
       [](Fleet& f) {
         // The timestamp threshold is left out and its single signature still passes, as the error
         // is about the Release role.
         f.thresholds = R"({"release":2})";
         return files_of(f);
       },
       "Release metadata under threshold: need 2 valid signature(s)"},
      {"manifest signed by a revoked key, another release key remains",
       [](Fleet& f) {
         Key other;
         // rel2 keeps the role supplied with a usable key, so the revoked signature ends in a
         // missed threshold. The next case has no such key and ends in the missing-key error.
         f.keys = "[" + role_key("ts1", f.ts_key, "timestamp") + "," + role_key("rel1", f.rel_key, "release") + "," +
                  role_key("rel2", other, "release") + "]";
         f.revoked = R"(["rel1"])";
         return files_of(f);
       },
       "Release metadata under threshold: need 1 valid signature(s)"},
      {"manifest signed by the channel's only release key, revoked",
       [](Fleet& f) {
         f.revoked = R"(["rel1"])";
         return files_of(f);
       },
       "no trusted key for role Release on channel stable"},
      {"manifest for another channel",
       [](Fleet& f) {
         Files x = files_of(f);
         // A copy of the fleet with the same keys but another channel. Its manifest is signed by
         // the proper release key, so the signature passes and the channel is what gets refused.
         Fleet beta = f;
         beta.channel = "beta";
         const std::string p = beta.manifest_payload();
         x.manifest = envelope(p, {sig_json("rel1", f.rel_key.sign(p))});
         return x;
       },
       "manifest channel beta != expected stable"},
      {"timestamp names another version",
       [](Fleet& f) {
         // Changes what the timestamp says about the manifest; the version there no longer agrees
         // with the manifest's own.
         f.current_version = "0.2.58";
         return files_of(f);
       },
       "manifest is not fresh (blake3/version mismatch vs timestamp)"},
      {"timestamp names another hash",
       [](Fleet& f) {
         // Has the length of a BLAKE3 digest in hex but not the value of the manifest's digest.
         f.current_hash = std::string(64, '0');
         return files_of(f);
       },
       "manifest is not fresh (blake3/version mismatch vs timestamp)"},
      {"timestamp lacks the channel",
       [](Fleet& f) {
         Files x = files_of(f);
         Fleet beta = f;
         beta.channel = "beta";
         // This timestamp is properly signed but speaks only of beta. A missing entry for stable
         // gives the same error as a wrong hash.
         const std::string p = beta.timestamp_payload();
         x.timestamp = envelope(p, {sig_json("ts1", f.ts_key.sign(p))});
         return x;
       },
       "manifest is not fresh (blake3/version mismatch vs timestamp)"},
      {"root payload not base64",
       [](Fleet& f) {
         Files x = files_of(f);
         // Three symbols are not a multiple of four, so decoding fails before signatures matter;
         // the empty signature list plays no part in the error.
         x.root = R"({"payload_b64":"e30","signatures":[]})";
         return x;
       },
       "base64 decode: Invalid padding"},
      {"root role with a capital letter",
       [](Fleet& f) {
         // Role names in the JSON are matched by exact case, so the root does not even parse.
         f.keys = "[" + role_key("ts1", f.ts_key, "timestamp") + "," + role_key("rel1", f.rel_key, "Release") + "]";
         return files_of(f);
       },
       "json parse: unknown variant `Release`"},
  };
  for (const Case& c : cases) {
    // A fresh Fleet for each case keeps one edit from leaking into the next.
    Fleet f;
    Files files = c.edit(f);
    const std::string got = failure(f, files);
    EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.name << ": " << got;
  }
}

TEST(Chain, EpochFloors) {
  Fleet f;
  f.policy_epoch = 4;
  f.timestamp_epoch = 7;
  f.manifest_epoch = 2;
  const Files files = files_of(f);

  // Floors equal to the epochs pass: only a lower epoch is a rollback.
  Floors equal{4, 2, 7};
  EXPECT_TRUE(verify(f, files, equal).ok());

  Floors policy_ahead{5, 0, 0};
  EXPECT_EQ(failure(f, files, policy_ahead), "policy epoch rollback: 4 < persisted floor 5");
  // failure() works on a copy, so a second run through verify is needed to see what a refusal does
  // to the floors themselves.
  Floors p = policy_ahead;
  (void)verify(f, files, p);
  EXPECT_EQ(p, policy_ahead) << "a refused policy leaves every floor as it was";

  // A manifest rollback after a newer timestamp: the timestamp floor stays raised.
  Floors manifest_ahead{0, 3, 1};
  // The policy floor goes from 0 to 4 and the timestamp floor from 1 to 7 before the manifest
  // epoch 2 meets its floor of 3. The manifest floor itself stays at 3.
  auto r = verify(f, files, manifest_ahead);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "manifest epoch rollback: 2 < persisted floor 3");
  const Floors after{4, 3, 7};
  EXPECT_EQ(manifest_ahead, after);

  // The timestamp epoch 7 is below 8, so the run is refused although the policy and manifest
  // floors are 0.
  Floors ts_ahead{0, 0, 8};
  EXPECT_EQ(failure(f, files, ts_ahead), "timestamp epoch rollback: 7 < persisted floor 8");
}

TEST(Chain, AcceptedVariations) {
  struct Case {
    const char* name;
    std::function<Files(Fleet&)> edit;
  };
  // The cases here must verify in spite of an oddity. Where signatures are mixed, the unusable one
  // stands first, so a check that gave up at the first failure would show.
  const Case cases[] = {
      {"threshold 0 needs one signature", [](Fleet& f) { f.thresholds = R"({"release":0,"timestamp":0})"; return files_of(f); }},
      {"hash in upper case", [](Fleet& f) {
         // The digest is taken from the manifest payload and must be set before files_of writes it
         // into the timestamp. It is compared without regard to letter case.
         std::string h = dorv_update::blake3_hex(f.manifest_payload());
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         f.current_hash = h;
         return files_of(f);
       }},
      {"an unknown signature algorithm is ignored", [](Fleet& f) {
         Files x = files_of(f);
         const std::string p = f.manifest_payload();
         // The same key id appears twice: the entry with algorithm "rsa" is passed over and the
         // good one then meets the threshold.
         x.manifest = envelope(p, {sig_json("rel1", "junk", "rsa"), sig_json("rel1", f.rel_key.sign(p))});
         return x;
       }},
      {"a malformed signature does not refuse the file", [](Fleet& f) {
         Files x = files_of(f);
         const std::string p = f.manifest_payload();
         // "!!" does not decode, which counts as a signature that fails and not as an error of the
         // whole file.
         x.manifest = envelope(p, {sig_json("rel1", "!!"), sig_json("rel1", f.rel_key.sign(p))});
         return x;
       }},
      {"root signed by the anchor among other signatures", [](Fleet& f) {
         Files x = files_of(f);
         const std::string p = f.root_payload();
         // The anchor's signature is second, after a valid one from a key that is no root key.
         x.root = envelope(p, {sig_json("x", f.ts_key.sign(p)), sig_json("root", f.anchor.sign(p))});
         return x;
       }},
      {"a malformed release key beside a good one", [](Fleet& f) {
         // "@@" is not base64. The root is still accepted with this entry in it, and rel1 alone
         // meets the release threshold.
         f.keys = "[" + role_key("ts1", f.ts_key, "timestamp") +
                  R"(,{"keyid":"bad","pubkey":"@@","role":"release"},)" + role_key("rel1", f.rel_key, "release") + "]";
         return files_of(f);
       }},
  };
  for (const Case& c : cases) {
    Fleet f;
    Files files = c.edit(f);
    EXPECT_EQ(failure(f, files), "verified") << c.name;
  }
}

TEST(Chain, InstallableAndReleaseKeys) {
  // The two minimum versions come from the timestamp and the manifest; yanked is a JSON list of
  // withdrawn versions.
  struct Case {
    const char* version;
    const char* ts_min;
    const char* man_min;
    const char* yanked;
    bool installable;
  };
  // Either minimum can block a release: 1.4.0 is below 1.5 and below 1.4.1, but it meets a minimum
  // equal to itself. An empty minimum blocks nothing here.
  const Case cases[] = {
      {"1.4.0", "", "", "[]", true},
      {"1.4.0", "1.5", "", "[]", false},
      {"1.4.0", "", "1.4.1", "[]", false},
      {"1.4.0", "1.4.0", "1.3", "[]", true},
      {"1.4.0", "", "", R"(["1.4"])", true},  // withdrawn versions match byte for byte
      {"1.4.0", "", "", R"(["1.4.0"])", false},
  };
  for (const Case& c : cases) {
    Fleet f;
    f.version = c.version;
    f.ts_min_version = c.ts_min;
    f.man_min_version = c.man_min;
    f.yanked = c.yanked;
    // Gives the release one component, so that an empty map in the result means it was removed and
    // not that there was none.
    f.components = R"({"dorv-cli":{}})";
    Floors floors;
    auto r = verify(f, files_of(f), floors);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->installable, c.installable) << c.version << " " << c.ts_min << " " << c.man_min << " " << c.yanked;
    // A release that may not be installed still verifies, but it is returned without its
    // components.
    EXPECT_EQ(r->components.empty(), !c.installable);
  }

  // Revoked, other-channel and timestamp keys are not release keys; duplicates are kept.
  Fleet f;
  Key revoked, beta;
  // rel1 and rel1b carry the same public key under two ids, "old" is revoked below, and "b" serves
  // only beta.
  f.keys = "[" + role_key("ts1", f.ts_key, "timestamp") + "," + role_key("rel1", f.rel_key, "release") + "," +
           role_key("old", revoked, "release") + "," + role_key("b", beta, "release", R"(["beta"])") + "," +
           role_key("rel1b", f.rel_key, "release", R"(["stable","beta"])") + "]";
  f.revoked = R"(["old"])";
  Floors floors;
  auto r = verify(f, files_of(f), floors);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The key appears twice because two usable entries hold it, in contrast to threshold counting,
  // where equal keys count once.
  EXPECT_EQ(r->release_keys, (std::vector<std::string>{f.rel_key.pub(), f.rel_key.pub()}));
}

TEST(Chain, ErrorDebugFormNamesTheVariant) {
  // Errors are built directly through their factories, without a chain. The epoch name is quoted
  // as a string, while the role in the second check is written bare.
  EXPECT_EQ(dorv_update::VerifyError::epoch_rollback("policy", 3, 4).debug(),
            R"(EpochRollback { kind: "policy", value: 3, floor: 4 })");
  EXPECT_EQ(dorv_update::VerifyError::threshold(dorv_update::SigningRole::Timestamp, 2).debug(),
            "Threshold { role: Timestamp, need: 2 }");
}

}  // namespace
