// `org lock off` through the real `dorv` against the lab relay as a process: the explanation, the
// typed fingerprint, the signed retirement the relay receives, the relay's refusals, and the local
// files left as they were. Also the reading of `org_signing_key.json`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/org.hpp"
#include "dorv/session/config.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/session/opkey.hpp"
#include "org/lock_off.hpp"
#include "org/signing_key.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = dorv_protocol::control;
namespace org = dorv_cli::org;

// The 43 base64url characters hold 258 bits for a 256-bit seed, so two low bits of the last
// character are spare; the trailing-bits case of the file reader test depends on that.
const std::string kSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";  // RFC 8032 test 1 seed

// Derives the public key text from a seed text. The decode result is dereferenced unchecked and
// copied whole, so the argument must be valid base64url for no more bytes than a Seed holds.
std::string key_text_of(const std::string& seed_text) {
  dorv_session::opkey::Seed s;
  auto raw = pc::decode_b64url(seed_text);
  std::copy(raw->begin(), raw->end(), s.bytes.begin());
  return dorv_session::opkey::public_key_b64(s);
}

// Builds the key file text: two-space indent, no newline at the end, and no escaping, so the
// argument must not contain quotes or backslashes.
std::string stored(const std::string& seed_text) { return "{\n  \"seed\": \"" + seed_text + "\"\n}"; }

// Describes an org locked to the given key with two active devices. Only dev_alpha has a live,
// connected entry, which matches the "1 reached" that the first test expects although two devices
// exist.
std::string relay_seed(const std::string& org_key) {
  return R"({"tokens": [{"token": "owner-token", "role": "owner"}, {"token": "admin-token", "role": "admin"}],
             "orgLocked": true, "orgKey": ")" +
         org_key + R"(",
             "devices": [{"id": "dev_alpha", "name": "alpha", "status": "active", "services": []},
                         {"id": "dev_beta", "name": "beta", "status": "active", "services": []}],
             "live": {"dev_alpha": {"status": "online", "lastSeenAt": 1700000000000, "connected": true}}})";
}

// Gives each test its own directory, with config.json and the key files side by side in it,
// because the key files are looked up next to the config. A test calls start() before dorv(),
// which needs the saved config, and before unlocks(), which reads the relay.
class LockOff : public ::testing::Test {
 protected:
  // Replaces a relay left from an earlier call and saves a config that points at the new one, so a
  // loop can call it once per script. A failed ASSERT here leaves only this helper, and the test
  // body goes on.
  void start(const std::string& token = "owner-token", const std::string& script = {}) {
    dorv_test::LabRelayOptions o;
    o.seed_json = relay_seed(key_);
    o.script_json = script;
    relay_ = std::make_unique<dorv_test::LabRelay>(o);
    dorv_session::config::Config cfg;
    // The extra slash makes the program join a base URL ending in "/" with its API path; unlocks()
    // compares the exact path, so a doubled slash would not be counted.
    cfg.relay_url = relay_->url() + "/";
    cfg.api_token = token;
    ASSERT_TRUE(dorv_session::config::save(cfg, config_).ok());
  }
  // Writes the signing key, the matching public key and a grant. The grant's signature is a mere
  // placeholder, as these tests compare that file's text and do not check the signature.
  void hold_key() {
    dorv_test::write_file((dir_.path() + "/org_signing_key.json"), stored(kSeed));
    dorv_test::write_file((dir_.path() + "/org_key.pub"), key_ + "\n");
    dorv_test::write_file((dir_.path() + "/operator_grant.json"), "{\n  \"label\": \"ops\",\n  \"sig\": \"x\"\n}");
  }
  std::vector<std::string> local_files() const {
    std::vector<std::string> out;
    for (const char* name : {"org_signing_key.json", "org_key.pub", "operator_grant.json"})
      out.push_back(fs::exists(dir_.path() + "/" + name) ? dorv_test::read_file(dir_.path() + "/" + name) : "<none>");
    return out;
  }
  // Runs the program with --config placed before the subcommand. HOME and XDG_CONFIG_HOME point
  // into the test directory, so files of the user running the tests do not influence the result.
  dorv_test::ProgramRun dorv(std::vector<std::string> args, std::string input = {}) const {
    args.insert(args.begin(), {"--config", config_.string()});
    dorv_test::ProgramOptions o;
    o.stdin_text = std::move(input);
    o.env["XDG_CONFIG_HOME"] = dir_.path();
    o.env["HOME"] = dir_.path();
    o.env["NO_COLOR"] = "1";
    // These variables get no value, so that a relay address, token or log setting from the calling
    // shell does not compete with the saved config.
    for (const char* v : {"DORV_RELAY", "DORV_API_TOKEN", "DORV_LOG"}) o.env[v] = std::nullopt;
    return dorv_test::run_program(DORV_EXE, args, o);
  }
  // Filters the relay's request log down to the unlock posts, in logged order. Other requests the
  // program makes are left out, so an empty result means no retirement was sent, not that the
  // relay was never contacted.
  std::vector<dorv_test::LoggedRequest> unlocks() const {
    std::vector<dorv_test::LoggedRequest> out;
    for (auto& r : relay_->requests())
      if (r.method == "POST" && r.path == "/api/org/lock/off") out.push_back(r);
    return out;
  }

  // Members initialise in declaration order: config_ reads dir_, and fp_ reads key_. Destruction
  // runs backwards, so the relay goes before the directory is removed.
  dorv_test::TempDir dir_{"dorv-lockoff"};
  fs::path config_ = fs::path(dir_.path()) / "config.json";
  std::string key_ = key_text_of(kSeed);
  std::string fp_ = key_.substr(0, 16);
  std::unique_ptr<dorv_test::LabRelay> relay_;
};

TEST_F(LockOff, TypedFingerprintSendsTheSignedRetirementAndLeavesLocalFiles) {
  start();
  hold_key();
  const auto before = local_files();

  // The blanks around the fingerprint and the newline show that the answer is trimmed before it is
  // compared.
  auto run = dorv({"org", "lock", "off"}, "  " + fp_ + " \n");
  ASSERT_EQ(run.status, 0) << run.err;
  // Equality, not a search: stdout holds the explanation and the result and nothing else, while
  // the prompt goes to stderr.
  EXPECT_EQ(run.out, org::lock_off_explanation(fp_) + org::lock_off_done_text(1));
  EXPECT_NE(run.out.find("(1 reached for now)"), std::string::npos);
  EXPECT_NE(run.err.find("\nType the org key fingerprint to confirm (" + fp_ + "): "), std::string::npos) << run.err;

  // The relay got {"sig": …}: the key's own signature over its unlock text.
  auto posts = unlocks();
  ASSERT_EQ(posts.size(), 1u);
  const std::string& body = posts[0].body;
  const std::string head = R"({"sig":")";
  // A 64-byte signature takes 86 base64url characters, and the closing quote and brace add 2. The
  // exact size rules out further members in the body.
  ASSERT_TRUE(body.rfind(head, 0) == 0 && body.size() == head.size() + 86 + 2) << body;
  auto sig_raw = pc::decode_b64url(body.substr(head.size(), 86));
  ASSERT_TRUE(sig_raw && sig_raw->size() == 64);
  pc::Signature sig;
  std::copy(sig_raw->begin(), sig_raw->end(), sig.begin());
  auto key = pc::decode_verifying_key(key_, "org key");
  ASSERT_TRUE(key.ok());
  // The signed text is a fixed prefix followed by the key text itself, so the signature is checked
  // against this one key and purpose.
  EXPECT_TRUE(pc::verify_signature(key.value(), "dorv-org-unlock-v1:" + key_, sig));

  EXPECT_EQ(local_files(), before) << "org lock off deletes and changes nothing locally";
  // The relay now lists the retirement.
  auto state = dorv_test::run_sync(dorv_cli::api::org_lock_state(relay_->url(), "owner-token"));
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(state->retirements.size(), 1u);
  EXPECT_EQ(state->retirements[0].org_key, key_);
}

// With --yes there is no input to read and no prompt. rfind with position 0 can match only at the
// start, so it tests that stdout begins with the explanation.
TEST_F(LockOff, YesAsksNothingButStillExplains) {
  start();
  hold_key();
  auto run = dorv({"org", "lock", "off", "--yes"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind(org::lock_off_explanation(fp_), 0), 0u);
  EXPECT_EQ(run.err.find("Type the org key fingerprint"), std::string::npos);
  EXPECT_EQ(unlocks().size(), 1u);
}

TEST_F(LockOff, RefusesBeforeContactingTheRelay) {
  struct Case {
    const char* name;
    bool key;
    std::vector<std::string> args;
    std::string input;
    std::string_view text;
  };
  // Lowers just the first capital letter of the fingerprint, so the typed text differs in case
  // alone and must still be refused.
  const std::string lower = [&] {
    std::string s = fp_;
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
        break;
      }
    return s;
  }();
  ASSERT_NE(lower, fp_) << "the fingerprint has a capital letter to change";
  const std::vector<Case> cases = {
      {"no key, --yes", false, {"org", "lock", "off", "--yes"}, "", org::kNoSigningKeyForUnlock},
      {"case changed", true, {"org", "lock", "off"}, lower + "\n", org::kWrongFingerprint},
      {"end of input", true, {"org", "lock", "off"}, "", org::kWrongFingerprint},
  };
  // One relay serves the whole loop, so its log accumulates; the empty check after each case
  // therefore covers the earlier cases too.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the key first makes each case start without one, whatever the previous case wrote;
    // hold_key() then puts it back where the case asks for it.
    fs::remove(dir_.path() + "/org_signing_key.json");
    if (c.key) hold_key();
    auto run = dorv(c.args, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_TRUE(unlocks().empty());
  }
}

TEST_F(LockOff, RelayAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string expect;  // in stdout for 2xx, else in stderr
  };
  // Failure texts depend on the status, as the bodies are all "{}". On 200 the count comes from a
  // JSON number only: 3 prints 3, while the string "3" and a missing member both print 0, and the
  // command still succeeds.
  const std::vector<Case> cases = {
      {403, "{}", "forbidden \u2014 turning the org lock off needs the OWNER's token"},
      {409, "{}", "this org has no lock to turn off"},
      {500, "{}", "org unlock"},
      {200, R"({"devices": 3})", "(3 reached for now)"},
      {200, R"({"devices": "3"})", "(0 reached for now)"},
      {200, "{}", "(0 reached for now)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    // The scripted route answers the unlock post in place of the relay's own handling, which lets
    // each status and body be chosen freely.
    const std::string script = R"({"routes": [{"method": "POST", "path": "/api/org/lock/off", "status": )" +
                               std::to_string(c.status) + R"(, "json": )" + c.body + "}]}";
    start("owner-token", script);
    hold_key();
    auto run = dorv({"org", "lock", "off", "--yes"});
    if (c.status == 200) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find(c.expect), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(c.expect), std::string::npos) << run.err;
      EXPECT_EQ(run.out.find("lock retired"), std::string::npos);
    }
  }
}

// The loader has three outcomes: a missing file is success with an empty optional, a good file is
// success with a seed, and anything else is an error.
TEST(SigningKeyFile, Reading) {
  dorv_test::TempDir dir("dorv-signkey");
  const fs::path config = fs::path(dir.path()) / "config.json";
  const std::string path = dir.path() + "/org_signing_key.json";
  EXPECT_EQ(org::signing_key_path(config), fs::path(path));
  // A config path without a directory part yields a bare file name, not one with a leading slash
  // or dot.
  EXPECT_EQ(org::signing_key_path("config.json"), fs::path("org_signing_key.json"));

  auto none = org::load_signing_key(config);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto seed_bytes = pc::decode_b64url(kSeed);
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads kSeed
  };
  // Last character "A" → "B" keeps the length but sets unused low bits.
  std::string trailing = kSeed;
  trailing.back() = 'B';
  // Unknown members are accepted, but the seed must be the exact unpadded encoding of 32 bytes.
  // The 42-character text can hold only 31 whole bytes, and text after the closing brace fails the
  // parse.
  const std::vector<Case> cases = {
      {"as written", stored(kSeed), ""},
      {"extra member", R"({"seed": ")" + kSeed + R"(", "note": "x"})", ""},
      {"trailing bits", stored(trailing), "the org signing key file does not hold a 32-byte seed"},
      {"padding", stored(kSeed + "="), "the org signing key file does not hold a 32-byte seed"},
      {"short", stored(kSeed.substr(0, 42)), "the org signing key file does not hold a 32-byte seed"},
      {"empty object", "{}", "parsing the org signing key file"},
      {"trailing text", stored(kSeed) + " x", "parsing the org signing key file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dorv_test::write_file(path, c.text);
    auto r = org::load_signing_key(config);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().joined();
      ASSERT_TRUE(r->has_value());
      EXPECT_TRUE(std::equal(seed_bytes->begin(), seed_bytes->end(), (*r)->bytes.begin()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
      // Searches the whole joined error, not only its outer message, for the first ten seed
      // characters, since an inner cause could quote the file's content.
      EXPECT_EQ(r.error().joined().find(kSeed.substr(0, 10)), std::string::npos) << "the seed never shows";
    }
  }

  // A file that is there but cannot be read is an error, not "no key".
  fs::remove(path);
  // A directory under the file's name exists yet cannot be read as a file. This also works when
  // the tests run as root, where removing read permission would have no effect.
  fs::create_directory(path);
  auto unreadable = org::load_signing_key(config);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "reading the org signing key");
}

}  // namespace
