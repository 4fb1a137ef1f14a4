// The account commands as a user runs them: the real program with its own configuration folder
// and HOME, against the lab relay (or no relay at all).
#include <gtest/gtest.h>

#include <filesystem>

#include "signin_relay.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"

namespace {

using dorv_test::read_file;
namespace fs = std::filesystem;

// One user's machine: a temporary home plus the files a sign-in leaves behind. Each test makes its
// own, so no state passes between them except through a relay they share.
struct Account {
  dorv_test::TempHome home;

  // Writes the config by hand instead of running `login`. The extra text is pasted in as raw JSON
  // after the token, so it has to start with a comma or be empty; with "" the file holds just
  // relay_url and api_token, an account with no identity on record.
  void sign_in(const std::string& relay_url, const std::string& extra = R"(,"email":"me@lab.test","org":"Old")") {
    fs::create_directories(fs::path(home.config()).parent_path());
    dorv_test::write_file(home.config(), R"({"relay_url":")" + relay_url + R"(","api_token":"lab-token")" + extra + "}");
    fs::permissions(home.config(), fs::perms::owner_read | fs::perms::owner_write);  // as `login` leaves it
    // The content does not matter here; the logout tests check that this file is deleted along
    // with the config.
    dorv_test::write_file(fs::path(home.config()).parent_path().string() + "/turn-creds.json", "{}");
  }
  std::string folder() const { return fs::path(home.config()).parent_path().string(); }

  // Puts --config in front of the command's own arguments, so {"whoami"} becomes --config, the
  // path, whoami. The two DORV_ variables are given as nullopt rather than text, so that the relay
  // and token in the config file are the ones under test.
  dorv_test::ProgramRun run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", home.config()});
    dorv_test::ProgramOptions o;
    o.env = {{"HOME", home.home()}, {"DORV_RELAY", std::nullopt}, {"DORV_API_TOKEN", std::nullopt}};
    return dorv_test::run_program(DORV_EXE, args, o);
  }
};

TEST(AccountCommands, WhoamiRefreshesTheStoredIdentity) {
  dorv_test::LabRelay relay;
  Account a;
  a.sign_in(relay.url());
  auto run = a.run({"whoami"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "operator@lab.test (Lab · admin · team)\nrelay: " + relay.url() + "\n");
  const std::string cfg = read_file(a.home.config());
  // The space after the colon is part of the match: sign_in writes the file without one, so this
  // text can only come from the program's own rewrite.
  EXPECT_NE(cfg.find(R"("email": "operator@lab.test")"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("org": "Lab")"), std::string::npos);
}

// Standard output still carries the best identity line the config allows, but the exit status is
// 1, so a script does not take a stored identity for a confirmed one.
TEST(AccountCommands, WhoamiWithTheRelayDownShowsTheStoredIdentity) {
  struct Case {
    std::string stored;
    std::string line;
  };
  // From most to least on record: email and org, email alone, neither. The org in brackets is
  // dropped when absent instead of being shown empty.
  const std::vector<Case> cases = {
      {R"(,"email":"me@lab.test","org":"Old")", "me@lab.test (Old)"},
      {R"(,"email":"me@lab.test")", "me@lab.test"},
      {"", "signed in via API token (no email on record)"},
  };
  for (const auto& c : cases) {
    Account a;
    const std::string relay = dorv_test::dead_relay_url();
    a.sign_in(relay, c.stored);
    auto run = a.run({"whoami"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, c.line + "\nrelay: " + relay + "\n");
    // The note must come first on standard error; the closing error is only searched for, since
    // the transport's own text lies between them.
    EXPECT_TRUE(run.err.starts_with("note: could not reach the relay (error sending request for url")) << run.err;
    EXPECT_NE(run.err.find("Error: the relay is unreachable"), std::string::npos) << run.err;
  }
}

TEST(AccountCommands, LogoutRevokesAndDeletesTheLocalFiles) {
  dorv_test::LabRelay relay;
  Account a;
  a.sign_in(relay.url());
  // Put there to show the limit of the clean-up: logout removes the config and turn-creds.json,
  // but the device cache stays.
  dorv_test::write_file(a.folder() + "/device-cache.json", "{}");
  auto run = a.run({"logout"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "revoked this machine's API token\nsigned out (" + relay.url() + ")\n");
  EXPECT_FALSE(fs::exists(a.home.config()));
  EXPECT_FALSE(fs::exists(a.folder() + "/turn-creds.json"));
  EXPECT_TRUE(fs::exists(a.folder() + "/device-cache.json"));
  // The relay no longer knows the token: a refusal, not an unreachable relay, and a failure.
  a.sign_in(relay.url());
  // The same token is back in the config, but the relay revoked it a moment ago. The 401 text must
  // appear and the unreachable note must not, since the two cases call for different action by the
  // user.
  auto refused = a.run({"whoami"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("who am I: unauthorized (401)"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("could not reach"), std::string::npos) << refused.err;
}

// The local files go even when the relay cannot be told, but the status is 1 because the token
// still works there. Standard output keeps the plain "signed out" line without the "revoked" one.
TEST(AccountCommands, LogoutWithTheRelayDownReportsTheLiveToken) {
  Account a;
  const std::string relay = dorv_test::dead_relay_url();
  a.sign_in(relay);
  auto run = a.run({"logout"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "signed out (" + relay + ")\n");
  EXPECT_TRUE(run.err.starts_with("note: could not revoke the token on the relay (error sending request")) << run.err;
  EXPECT_NE(run.err.find("Error: signed out locally, but the token is still valid on the relay — revoke it from the "
                         "dashboard (My account)\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(a.home.config()));
  EXPECT_FALSE(fs::exists(a.folder() + "/turn-creds.json"));
  // Signed out already: nothing more to do.
  auto again = a.run({"logout"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "not signed in\n");
}

TEST(AccountCommands, DeviceStatusView) {
  dorv_test::LabRelayOptions o;
  o.seed_json = R"({"devices":[
    {"id":"dev_alpha","name":"alpha","status":"enrolled","agentVersion":"0.2\u0007x","lastSeenAt":1},
    {"id":"dev_beta","name":"beta","status":"enrolled"},
    {"id":"dev_gamma","name":"gamma","status":"enrolled","agentVersion":"0.3.0"}],
    "live":{"dev_alpha":{"status":"online","connected":true},"dev_gamma":{"status":"never"}}})";
  dorv_test::LabRelay relay(o);
  Account a;
  a.sign_in(relay.url());
  auto alpha = a.run({"status", "ALPHA"});
  ASSERT_EQ(alpha.status, 0) << alpha.err;
  // Only the start and the end are compared, because the elapsed time between them depends on the
  // clock. The end also shows the control character in the version printed as "?".
  EXPECT_TRUE(alpha.out.starts_with("alpha (dev_alpha)\n  state:  online — last signal ")) << alpha.out;
  EXPECT_TRUE(alpha.out.ends_with(" ago\n  agent:  0.2?x\n")) << alpha.out;
  // No live record reads as offline, and a missing agentVersion as unknown.
  EXPECT_EQ(a.run({"status", "beta"}).out, "beta (dev_beta)\n  state:  offline\n  agent:  unknown\n");
  // Found by id here, while ALPHA above matched a name without regard to letter case.
  EXPECT_EQ(a.run({"status", "dev_gamma"}).out, "gamma (dev_gamma)\n  state:  never connected\n  agent:  0.3.0\n");
  auto missing = a.run({"status", "nope"});
  EXPECT_EQ(missing.status, 1);
}

TEST(AccountCommands, RevokeNamesTheDeviceAsTyped) {
  dorv_test::LabRelay relay;
  Account a;
  a.sign_in(relay.url());
  auto run = a.run({"revoke", "Alpha"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The name is echoed as typed, with the capital A, and the id beside it shows which device it
  // resolved to.
  EXPECT_EQ(run.out, "revoked Alpha  (dev_alpha)\n");
  EXPECT_EQ(run.err, "the device can no longer connect; re-enroll it to restore access\n");
  bool sent = false;
  // Looks through the whole log rather than at a fixed position, so other requests made by the
  // same command do not matter.
  for (const auto& r : relay.requests()) sent = sent || r.path == "/api/devices/dev_alpha/revoke";
  EXPECT_TRUE(sent);
}

TEST(AccountCommands, EnrollTokenPrintsTheTokenAndTheInstallLine) {
  dorv_test::LabRelayOptions o;
  o.seed_json = R"({"orgLocked":true,"orgKey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})";
  dorv_test::LabRelay relay(o);
  Account a;
  // The stored URL ends in a slash, yet the install line below must show it without one.
  a.sign_in(relay.url() + "/");
  auto run = a.run({"enroll-token", "--bulk"});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_TRUE(run.out.starts_with("enr_")) << run.out;
  // Drops the final newline. The next check shows it is the only one, so standard output holds the
  // token and nothing else and can be captured by a script; the warning and the install line go to
  // standard error.
  const std::string token = run.out.substr(0, run.out.size() - 1);
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
  EXPECT_EQ(run.err,
            "warning: this org has an org lock, but this machine does not hold the key, so this token is NOT chained.\n"
            "         Devices enrolling with it will arrive unvouched and need `dorv org approve` from the machine that "
            "holds the key.\n"
            "         Mint it there instead to avoid that.\n"
            "enroll a device with:\n"
            "  curl -fsSL https://get.dorv.io/agent.sh | DORV_ENROLL_TOKEN=" + token +
                " DORV_RELAY_URL=" + relay.url() + " sh\n");
}

TEST(AccountCommands, EnrollTokenQuotesARelaySuppliedTokenForTheShell) {
  dorv_test::LabRelayOptions o;
  o.script_json = R"({"routes":[{"method":"POST","path":"/api/enrollment-tokens","json":{"token":"x;touch pwned'"}}]})";
  dorv_test::LabRelay relay(o);
  Account a;
  a.sign_in(relay.url());
  auto run = a.run({"enroll-token"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A single quote cannot stand inside single quotes in a shell, so the word is closed, an escaped
  // quote is added and a new quoted part is opened. x;touch pwned' thus becomes 'x;touch
  // pwned'\''' and the semicolon stays plain text.
  EXPECT_NE(run.err.find("| DORV_ENROLL_TOKEN='x;touch pwned'\\''' DORV_RELAY_URL="), std::string::npos) << run.err;
}

TEST(AccountCommands, EnrollTokenWithControlCharactersIsNotPrinted) {
  dorv_test::LabRelayOptions o;
  o.script_json =
      R"({"routes":[{"method":"POST","path":"/api/enrollment-tokens","json":{"token":"tok\u001b]2;owned\u0007"}}]})";
  dorv_test::LabRelay relay(o);
  Account a;
  a.sign_in(relay.url());
  auto run = a.run({"enroll-token"});
  EXPECT_EQ(run.status, 1);
  // Nothing at all is printed, not even a cleaned form: a token with characters replaced would not
  // work.
  EXPECT_EQ(run.out, "");
  // The error text must not carry the escape byte to the terminal either.
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  EXPECT_NE(run.err.find("enrollment token holding control characters"), std::string::npos) << run.err;
}

}  // namespace
