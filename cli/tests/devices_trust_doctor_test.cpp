// `trust` (re-pinning a device key, the pin file it writes and the damaged files it refuses to
// overwrite) and `doctor` (each check line and the exit status by outcome), against the lab relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices_fixture.hpp"
#include "dorv/session/pinstore.hpp"

namespace pinstore = dorv_session::pinstore;
using devices_test::device;
using devices_test::Env;
using devices_test::seed;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

const std::string kKey = "mLtW3lT8Yx0pQ2vR7nA4sK9dF1gH6jZ5cB8eU3wI0oE";
// The eight bytes print as sixteen hex digits in groups of four. The value belongs to kKey, so a
// different key needs a new fingerprint here.
const std::string kFingerprint = "1bc4 a3fb 2a30 19f7";  // SHA-256 of the key text, first 8 bytes
const std::string kAdvice =
    "Compare that against the device itself (the agent logs it at startup) before relying on this session. A "
    "device does not re-key on its own, so if you did not expect a change, stop and investigate.\n";

// Only dev_k reports a key; "bare" has none and serves the refusal for a missing one.
std::string trust_fleet() {
  return seed({device("dev_k", "Keyed", "enrolled", R"("publicKey":")" + kKey + R"(")"), device("dev_b", "bare")});
}

TEST(DeviceTrust, PinsTheReportedKeyAndShowsItsFingerprint) {
  Env env(trust_fleet());
  // Three pins that must fare differently: the same device id under another relay and a second
  // device under this one have to survive, and just the older key of dev_k is replaced.
  dorv_session::pinstore::PinFile before;
  before.devices["https://other.example"]["dev_k"] = "other-relay-key";
  before.devices[env.url()]["dev_k"] = "an-older-key";
  before.devices[env.url()]["dev_z"] = "kept";
  ASSERT_TRUE(dorv_session::pinstore::save(env.pin_path(), before).ok());

  // The first run replaces the older key and the second finds the new one already there.
  for (int run = 0; run < 2; ++run) {  // an unchanged key is pinned again with the same output
    auto r = env.dorv({"trust", "keyed"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pinned dev_k\n  fingerprint: " + kFingerprint + "\n" + kAdvice);
  }
  auto after = dorv_session::pinstore::from_text(dorv_test::read_file(env.pin_path().string()));
  ASSERT_TRUE(after.ok());
  // The whole file is compared with a copy that differs in one entry, so losing or changing any
  // other pin fails the test.
  auto expected = before;
  expected.devices[env.url()]["dev_k"] = kKey;
  EXPECT_EQ(*after, expected);
}

TEST(DeviceTrust, RefusalsLeaveThePinFileAsItWas) {
  Env env(trust_fleet());
  struct Case {
    std::string file;  // pin file content before ("" for none)
    std::string arg;
    std::string error;
  };
  // "dev_nope" has the shape of an id and "nobody" does not, hence the two different messages. The
  // damaged files are paired with "keyed", which would succeed otherwise, so the file alone causes
  // the refusal. "null" and the number 5 are valid JSON but not a valid pin file.
  const Case cases[] = {
      {"", "bare", "the relay did not report an identity key for dev_b"},
      {"", "dev_nope", "device dev_nope not found"},
      {"", "nobody", "no device named 'nobody'"},
      {"{\"devices\": {\"x\": {\"dev_a\": \"k\"}", "keyed", "cannot be read"},  // cut short
      {"null", "keyed", "cannot be read"},
      {"{\"devices\": {\"x\": {\"dev_a\": 5}}}", "keyed", "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg + " / " + c.file);
    // The cases share one environment, so each starts by clearing what the one before left.
    std::filesystem::remove(env.pin_path());
    if (!c.file.empty()) dorv_test::write_file(env.pin_path().string(), c.file);
    auto r = env.dorv({"trust", c.arg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr(c.error));
    if (c.file.empty())
      EXPECT_FALSE(std::filesystem::exists(env.pin_path()));
    else
      EXPECT_EQ(dorv_test::read_file(env.pin_path().string()), c.file);
  }
}

TEST(DeviceTrust, RecordingAPinNeverReplacesADamagedFile) {
  char tmpl[] = "/tmp/dorv-pins-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path pins = std::filesystem::path(tmpl) / "known_devices.json";
  // record_pin is called directly here, without the `trust` command, and the outcome is read back
  // from the file.
  dorv_session::pinstore::record_pin(pins, "https://r", "dev_a", "key-a");  // a missing file is created
  EXPECT_EQ(dorv_session::pinstore::lookup(pins, "https://r", "dev_a"), "key-a");
  // Only the closing braces are lacking, so the old pin can still be recovered by hand; writing a
  // new file over it would lose that key.
  const std::string damaged = "{\"devices\": {\"https://r\": {\"dev_a\": \"key-a\"";
  dorv_test::write_file(pins.string(), damaged);
  dorv_session::pinstore::record_pin(pins, "https://r", "dev_b", "key-b");
  EXPECT_EQ(dorv_test::read_file(pins.string()), damaged);
  std::filesystem::remove_all(tmpl);
}

// ---- doctor -----------------------------------------------------------------------------------

std::string doctor_fleet() {
  // Seven records, the revoked one included, which is the count doctor prints. "nolive" has no
  // live entry and is reported as unknown. "ghost" is live as online but revoked, so it still
  // cannot be found.
  return seed({device("dev_on", "On"), device("dev_st", "st"), device("dev_nv", "nv"), device("dev_off", "off"),
               device("dev_nolive", "nolive"), device("dev_gh", "ghost", "revoked"),
               device("dev_esc", R"(e\u001b[2Jx)")},
              R"({"dev_on":{"status":"online"},"dev_st":{"status":"stale"},"dev_nv":{"status":"never"},)"
              R"("dev_off":{"status":"offline"},"dev_gh":{"status":"online"},"dev_esc":{"status":"gone\u001b[0m"}})");
}

TEST(Doctor, ReportsEachCheckAndExitsByItsOutcome) {
  Env env(doctor_fleet());
  // Configuration and relay are checked before the device argument, so this head is the same in
  // every case, even when the device is not found.
  const std::string head = "✓ config:  " + env.config().string() + "\n  relay:   " + env.url() +
                           "\n✓ relay:   reachable, token valid (7 device(s))\n";
  const std::string failed = "doctor found problems — fix the ✗ items above and re-run";
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the device line after the head ("" for none)
    int status;
    std::string error;
  };
  // A user part before "@" is dropped, so "ops@ON" finds the device, and the line shows the
  // relay's spelling "On". With nothing before the "@" the text is looked up whole and fails. A
  // stale device gets "-" and exit status 0, while the "✗" lines end with 1. In dev_esc the escape
  // bytes are removed and the printable rest stays.
  const Case cases[] = {
      {{}, "", 0, ""},
      {{"ops@ON"},
       "✓ On: online — `dorv ssh On` should work (login is the device's own SSH: your key in its authorized_keys, or "
       "a password)\n",
       0, ""},
      {{"st"}, "- st: stale (connected, not pinging) — try anyway; if it fails, check the device's network\n", 0, ""},
      {{"nv"}, "✗ nv: never connected — on the device run `dorv-agent doctor`, then check its service\n", 1, failed},
      {{"off"},
       "✗ off: offline — the agent isn't connected; on the device run `dorv-agent doctor` and check its service\n", 1,
       failed},
      {{"nolive"},
       "✗ nolive: unknown — the agent isn't connected; on the device run `dorv-agent doctor` and check its service\n",
       1, failed},
      {{"dev_esc"},
       "✗ e[2Jx: gone[0m — the agent isn't connected; on the device run `dorv-agent doctor` and check its service\n",
       1, failed},
      {{"ghost"}, "", 1, "no device named 'ghost' (see `dorv devices`)"},
      {{"@on"}, "", 1, "no device named '@on' (see `dorv devices`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    std::vector<std::string> args = {"doctor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = env.dorv(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, head + c.line);
    if (c.error.empty())
      EXPECT_THAT(r.err, Not(HasSubstr("Error")));
    else
      EXPECT_THAT(r.err, HasSubstr("Error: " + c.error + "\n"));
  }
  // One list per run, nine for nine cases: the relay check and the device lookup share the same
  // fetched list.
  EXPECT_EQ(env.list_requests(), std::size(cases));
}

TEST(Doctor, ConfigurationAndRelayFailuresStopTheChecks) {
  // `skip` lets the first list request through to the seed, so the first run succeeds and the
  // second one gets the 401.
  Env env(seed({}), R"({"routes":[{"method":"GET","path":"/api/devices","skip":1,"status":401}]})");
  auto empty = env.dorv({"doctor"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_THAT(empty.out, HasSubstr("✓ relay:   reachable, token valid (0 device(s))\n"));

  auto refused = env.dorv({"doctor", "anything"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.out, HasSubstr("\n  relay:   " + env.url() + "\n✗ relay:   list devices"));
  // After a failed relay check there is no list to look in, so the device argument is not
  // mentioned.
  EXPECT_THAT(refused.out, Not(HasSubstr("anything")));
  EXPECT_THAT(refused.err, HasSubstr("Error: doctor found problems — fix the ✗ items above and re-run\n"));
  // The cause is already on the "✗ relay" line of standard output; standard error carries just the
  // summary.
  EXPECT_THAT(refused.err, Not(HasSubstr("Caused by")));

  const auto missing = env.dir() / "nowhere" / "config.json";
  auto none = env.dorv({"doctor"}, missing);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "✗ config:  reading config at " + missing.string() + " (run `dorv login` first)\n");
  EXPECT_THAT(none.err, HasSubstr("Error: run `dorv login` first (it opens your browser to sign this machine in)\n"));
  // These are the first two runs. The third could not read a configuration and so sent no request.
  EXPECT_EQ(env.list_requests(), 2u);
}

}  // namespace
