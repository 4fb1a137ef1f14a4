// The org trust files, the lock state with its retirements, and the retirement check of a session
// against a scripted lab relay.
#include <unistd.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>

#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/log.hpp"
#include "dorv/session/identity.hpp"
#include "dorv/session/opkey.hpp"
#include "org/trust_names.hpp"
#include "dorv/session/pinstore.hpp"
#include "support/captured_log.hpp"
#include "support/lab_relay.hpp"

namespace fs = std::filesystem;
namespace org = dorv_cli::org;
namespace pc = dorv_protocol::control;
namespace op = dorv_session;

namespace {

// The log object is shared between tests, so a test clears it just before the step whose messages
// it counts.
dorv_test::CapturedLog& captured() { return dorv_test::captured_log(); }

// Fills the seed with one byte value, so keys are the same on each run and different numbers stand
// for different signers.
pc::KeySeed seed_of(std::uint8_t b) {
  pc::KeySeed s;
  s.fill(b);
  return s;
}
// Gives the text form used in key files and JSON: 43 unpadded base64url characters for the 32-byte
// public key.
std::string key_text(const pc::KeySeed& s) {
  auto pk = pc::public_key_from_seed(s);
  return dorv_session::opkey::b64url(pk.bytes.data(), pk.bytes.size());
}
// Signs with the given seed whatever the text claims, which lets a test build a signature by the
// wrong key as easily as a right one.
std::string sig_text(const pc::KeySeed& s, std::string_view text) {
  auto sig = pc::sign_text(s, text);
  return dorv_session::opkey::b64url(sig.data(), sig.size());
}

// Gives each test an empty directory whose config.json is only a path: the fixture does not create
// that file, and the org functions use its location to find the trust files beside it.
class OrgTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    captured();
    // The process id and test name keep tests that run at the same time apart. A directory left by
    // an earlier run with the same id is cleared before use.
    dir_ = fs::temp_directory_path() / ("orgtrust-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    config_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  void put(const char* name, const std::string& text) { dorv_test::write_file((dir_ / name).string(), text); }
  fs::path dir_, config_;
};

// The key and the grant are read separately: either may be absent without an error, and the one
// present is still loaded.
TEST_F(OrgTrust, LoadsTrimmedKeysAndGrantsIndependently) {
  const std::string key = key_text(seed_of(7));
  // Leading blanks, a carriage return and several newlines must all be stripped, or the base64url
  // decoding would reject the text.
  put("org_key.pub", "  " + key + "\r\n\n");
  auto t = org::load_org_trust(config_);
  ASSERT_TRUE(t.ok()) << t.error().joined();
  EXPECT_EQ(t->org_key, pc::public_key_from_seed(seed_of(7)));
  EXPECT_FALSE(t->grant);

  fs::remove(dir_ / "org_key.pub");
  // The extra orgKey member is ignored; only label and sig reach the grant.
  put("operator_grant.json", R"({"orgKey": "x", "sig": "s", "label": "laptop"})");
  t = org::load_org_trust(config_);
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->org_key);
  EXPECT_EQ(t->grant, (pc::OperatorGrant{"laptop", "s"}));

  // A directory that does not exist counts as having no trust files, so loading still succeeds.
  EXPECT_TRUE(org::load_org_trust(dir_ / "nowhere" / "config.json").ok());
}

// A file that is present but unusable is an error, in contrast to a missing one. An empty key file
// therefore fails with the length message and is not taken as "no key", which would drop the org
// requirement unnoticed.
TEST_F(OrgTrust, DamagedFilesStopTheLoader) {
  const std::string key = key_text(seed_of(7));
  struct Case {
    std::string key_file, grant_file, error;
  } cases[] = {
      {key + "=", R"({"label":"a","sig":"b"})", "the org key file is not base64url"},
      {key + "A", "", "the org key is not 32 bytes"},  // 44 characters, 33 bytes
      {"", "", "the org key is not 32 bytes"},
      {"   \n", "", "the org key is not 32 bytes"},
      {"7f_______________________________________38", "", "the org key is not a valid Ed25519 key"},
      {key, R"({"label":"a"})", "parsing the operator grant file"},
      {key, R"({"label":"a","sig":"b","sig":"c"})", "parsing the operator grant file"},
      {key, R"({"label":"a","sig":1})", "parsing the operator grant file"},
      {key, R"({"label":"a","sig":"b"} x)", "parsing the operator grant file"},
  };
  // The files stay between rounds, so each round rewrites the key and either rewrites or removes
  // the grant. An empty grant text in the table means no grant file at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_file + " / " + c.grant_file);
    put("org_key.pub", c.key_file);
    if (c.grant_file.empty()) fs::remove(dir_ / "operator_grant.json");
    else put("operator_grant.json", c.grant_file);
    auto t = org::load_org_trust(config_);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.error);
  }
  fs::remove(dir_ / "org_key.pub");
  // A directory in place of the key file forces a read error, which must be told apart from a
  // missing file.
  fs::create_directories(dir_ / "org_key.pub");
  auto t = org::load_org_trust(config_);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "reading the org key file");
}

TEST_F(OrgTrust, WritersAndFingerprint) {
  const std::string key = key_text(seed_of(9));
  ASSERT_TRUE(org::write_org_key_file(config_, key).ok());
  EXPECT_EQ(dorv_test::read_file((dir_ / "org_key.pub").string()), key + "\n");
  // The text is checked before the file is touched, so a refused key leaves the earlier content in
  // place, as the second read shows.
  auto bad = org::write_org_key_file(config_, key + "=");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "the org key file is not base64url");
  EXPECT_EQ(dorv_test::read_file((dir_ / "org_key.pub").string()), key + "\n");

  // The directory "sub" does not exist yet; the writer has to create it.
  ASSERT_TRUE(org::write_operator_grant(dir_ / "sub" / "config.json", {"my laptop", "c2ln"}).ok());
  EXPECT_EQ(dorv_test::read_file((dir_ / "sub" / "operator_grant.json").string()),
            "{\n  \"label\": \"my laptop\",\n  \"sig\": \"c2ln\"\n}");

  // The fingerprint is the first 16 characters of the key text. A shorter text, such as the 10
  // characters below, comes back whole instead of failing.
  EXPECT_EQ(org::fingerprint(key), key.substr(0, 16));
  EXPECT_EQ(org::fingerprint("short text"), "short text");
  EXPECT_EQ(org::org_key_path("config.json"), fs::path("org_key.pub"));
}

TEST_F(OrgTrust, OperatorListAndLockStateReaders) {
  // A grant needs its label and signature: the first operator has a null label and no signature,
  // so grant() is empty. The second gives both, and its unknown member x is ignored.
  auto ops = org::deserialize_operator_list(
      R"({"operators": [{"operatorKey": "k1", "label": "a", "grantLabel": null},
                        {"operatorKey": "k2", "label": "b", "grantLabel": "b", "grantSig": "s", "x": 1}]})");
  ASSERT_TRUE(ops.ok()) << ops.error().joined();
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_FALSE((*ops)[0].grant());
  EXPECT_EQ((*ops)[1].grant(), (pc::OperatorGrant{"b", "s"}));
  EXPECT_FALSE(org::deserialize_operator_list(R"({"operators": [{"label": "a"}]})").ok());

  // A null orgKey reads as no key, and a missing retirements member reads as an empty list.
  auto none = org::parse_org_lock_state(R"({"orgKey": null})");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->org_key);
  EXPECT_TRUE(none->retirements.empty());
  EXPECT_FALSE(org::parse_org_lock_state(R"({"retirements": null})").ok());
  EXPECT_FALSE(org::parse_org_lock_state(R"({"retirements": [{"orgKey": "k"}]})").ok());
}

// Entries naming another key are skipped without a log message. The first entry that names the
// pinned key decides: if its signature fails, the result is false and one message is logged, even
// when a valid entry follows.
TEST_F(OrgTrust, RetirementsMustBeSignedByTheKeyTheyName) {
  const auto s = seed_of(3);
  const std::string key = key_text(s);
  const auto pinned = pc::public_key_from_seed(s);
  const org::Retirement good{key, sig_text(s, pc::unlock_message(key))};
  // Names the pinned key but is signed by a different seed.
  const org::Retirement forged{key, sig_text(seed_of(4), pc::unlock_message(key))};
  // Correctly signed, but it retires a different key, so it says nothing about the pinned one.
  const org::Retirement other{key_text(seed_of(5)), sig_text(seed_of(5), pc::unlock_message(key_text(seed_of(5))))};

  captured().clear();
  EXPECT_TRUE(op::verify_retirements(pinned, key, {other, good}));
  EXPECT_FALSE(op::verify_retirements(pinned, key, {other}));
  EXPECT_EQ(captured().count("ignoring an org-lock retirement"), 0);
  EXPECT_FALSE(op::verify_retirements(pinned, key, {forged, good}));
  EXPECT_EQ(captured().count("ignoring an org-lock retirement that is not signed by the key it names"), 1);
}

TEST_F(OrgTrust, RemovingTrustFilesSkipsMissingOnes) {
  // Only the grant exists here, so success shows that the missing key file was skipped. The
  // content is not a valid grant, which does not matter for removal.
  put("operator_grant.json", "{}");
  ASSERT_TRUE(org::remove_org_trust_files(config_).ok());
  EXPECT_FALSE(fs::exists(dir_ / "operator_grant.json"));
  // A directory with something inside cannot be removed by a plain remove, which gives a failure
  // that does not depend on permissions.
  fs::create_directories(dir_ / "org_key.pub" / "inside");
  auto r = org::remove_org_trust_files(config_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "removing " + (dir_ / "org_key.pub").string());
}

// A locked machine meets a device without a vouch; the relay's lock state decides.
TEST_F(OrgTrust, IdentityCheckInALockedOrg) {
  const auto org_seed = seed_of(11);
  const std::string org_key = key_text(org_seed);
  const std::string device_key = key_text(seed_of(12));
  // The relay reports no current key and a retirement signed by the old org key itself. The null
  // orgKey alone would not be proof, since the relay could claim it without holding that key.
  const std::string retired = R"({"routes": [{"method": "GET", "path": "/api/org/lock", "json": {"orgKey": null,
      "retirements": [{"orgKey": ")" + org_key + R"(", "unlockSig": ")" +
                              sig_text(org_seed, pc::unlock_message(org_key)) + R"("}]}}]})";
  struct Case {
    std::string name, script;
    bool accepted;
  } cases[] = {
      {"lock state unavailable", R"({"routes": [{"method": "GET", "path": "/api/org/lock", "status": 500}]})", false},
      {"retired", retired, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dorv_test::LabRelayOptions o;
    o.script_json = c.script;
    dorv_test::LabRelay relay(o);
    put("org_key.pub", org_key + "\n");
    put("operator_grant.json", R"({"label":"a","sig":"b"})");
    // Drops the pin written by an earlier round, so each round meets the device for the first
    // time.
    fs::remove(dir_ / "known_devices.json");
    // The trust files must be written before this call, because the context takes the org trust
    // from beside the config.
    auto ctx = op::session_context(relay.url(), "dev_alpha", "lab-token", config_);
    ASSERT_TRUE(ctx.ok()) << ctx.error().joined();
    captured().clear();
    // The nullopt stands for the absent org vouch. With the org key loaded, acceptance then
    // depends on the lock state fetched from the relay.
    auto r = dorv_test::run_sync(op::pin_device_identity(*ctx, "alpha", device_key, std::nullopt));
    if (!c.accepted) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "this org is locked to a signing key but alpha presented no org vouch. Sign it from the machine "
                "that holds the org key: `dorv org approve alpha`.");
      // When the relay cannot answer, the lock stays in force: the key file is kept and the device
      // is not pinned.
      EXPECT_TRUE(fs::exists(dir_ / "org_key.pub"));
      EXPECT_FALSE(fs::exists(dir_ / "known_devices.json"));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      EXPECT_FALSE(fs::exists(dir_ / "known_devices.json"));  // not before the handshake proved the key
      // This second step comes after acceptance. Once it has run, the pin is on disk and both
      // trust files are gone; a caller that skipped it would have no recorded pin.
      op::record_device_pin(*ctx, "alpha");
      EXPECT_FALSE(fs::exists(dir_ / "org_key.pub"));
      EXPECT_FALSE(fs::exists(dir_ / "operator_grant.json"));
      EXPECT_EQ(captured().count("the org retired this org signing key; this machine has stopped requiring "
                                 "org-signed devices. If the org locked again with a NEW key, ask an admin to sign "
                                 "this machine in (`dorv org whoami`). org_key=" + org_key.substr(0, 16)),
                1);
      EXPECT_EQ(captured().count("device identity pinned on first use"), 1);
      EXPECT_EQ(dorv_session::pinstore::lookup(dir_ / "known_devices.json", relay.url(), "dev_alpha"), device_key);
      // The context in memory must lose the key as well, or later checks through the same context
      // would still require a vouch.
      EXPECT_FALSE(ctx->org_trust.org_key);
    }
  }
}

// A grant counts only if the org key signed both this operator's public key and the label. No
// grant gives false, and so does one properly signed by the org but made out to another operator's
// key.
TEST_F(OrgTrust, GrantCheck) {
  const auto org_seed = seed_of(21);
  const auto org_key = pc::public_key_from_seed(org_seed);
  // Only the operator seed is set, since the check derives the operator's public key from it and
  // gets the org key and trust as arguments.
  op::SessionContext ctx;
  ctx.operator_seed = dorv_session::opkey::Seed::random();
  const std::string me = dorv_session::opkey::public_key_b64(ctx.operator_seed);
  org::OrgTrust trust;
  EXPECT_FALSE(op::has_valid_grant(org_key, ctx, trust));
  trust.grant = pc::OperatorGrant{"laptop", sig_text(org_seed, pc::operator_grant_message(me, "laptop"))};
  EXPECT_TRUE(op::has_valid_grant(org_key, ctx, trust));
  trust.grant = pc::OperatorGrant{"laptop", sig_text(org_seed, pc::operator_grant_message(key_text(seed_of(1)), "laptop"))};
  EXPECT_FALSE(op::has_valid_grant(org_key, ctx, trust));
}

}  // namespace
