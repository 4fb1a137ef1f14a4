// `dorv login` as a user runs it: the real program against the lab relay's sign-in routes, with a
// stand-in browser opener that records the arguments it was given.
#include <gtest/gtest.h>

#include <filesystem>

#include "signin_relay.hpp"
#include "support/lab_relay.hpp"
#include "support/run_program.hpp"

namespace {

using dorv_test::read_file;

// Every test here makes its own Login, so the config, the .ssh files and the opener's log it
// checks belong to that test. The constructor must write the opener script before run() starts the
// program, because run() passes only the script's path and the program is expected to execute it.
struct Login {
  dorv_test::TempHome home;
  std::string opener_log;
  std::string opener;

  Login() {
    // Log and script both sit in the temporary home's directory. The log's path is written into
    // the script in single quotes, so the script needs no argument or variable to find it.
    opener_log = home.dir + "/opened.txt";
    opener = home.dir + "/opener.sh";
    // One line with the argument count, then each argument on its own line.
    dorv_test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + opener_log + "'\n");
    // The script is started by its path, so it needs the execute bit; owner_all is mode 0700.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  }

  dorv_test::ProgramRun run(const std::string& relay_url, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000)) {
    dorv_test::ProgramOptions o;
    // HOME decides where the test finds .ssh/config, and HOSTNAME is the name the tests expect in
    // the prompt and in the start request. The relay variable and the token variable get no value,
    // so the address under test is the one given with --relay.
    o.env = {{"HOME", home.home()}, {"DORV_TEST_BROWSER_OPENER", opener}, {"HOSTNAME", "labhost"},
             {"DORV_RELAY", std::nullopt}, {"DORV_API_TOKEN", std::nullopt}};
    o.timeout = timeout;
    return dorv_test::run_program(DORV_EXE, {"--config", home.config(), "login", "--relay", relay_url}, o);
  }
};

TEST(SigninCommand, ApprovalSavesTheConfigAndSetsUpSsh) {
  DORV_TEST_NEEDS_SEAMS();
  // Two pending replies and then the approval fix the numbers below: three polls in all, and two
  // dots after "Waiting for approval".
  dorv_test::SigninRelay relay(R"({"auth":{"pendingPolls":2,"interval":1}})");
  Login login;
  // The trailing slash is deliberate: the activation page and the saved relay_url are compared
  // below with addresses built from relay.url(), without an extra slash.
  auto run = login.run(relay.url() + "/");
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const std::string page = relay.url() + "/activate";
  // Everything printed before "saved config" is compared as a whole, so an added, missing or
  // reordered line fails the test. If the marker is absent, find gives npos, substr returns the
  // full output and the comparison still fails.
  EXPECT_EQ(run.out.substr(0, run.out.find("saved config")),
            "\nTo authorize this machine (labhost):\n\n"
            "    Open:     " + page + "?code=LABC-ODE1\n"
            "    Or go to  " + page + "  and confirm the code:  LABC-ODE1\n"
            "(opened your browser — approve it there)\n"
            "\nWaiting for approval..\n"
            "✓ Authorized as operator@lab.test (Lab).\n");
  EXPECT_NE(run.out.find("saved config to " + login.home.config() + "\n"), std::string::npos);
  EXPECT_NE(run.out.find("ssh config: added `Include` to " + login.home.home() + "/.ssh/config — `ssh <device>.dorv.lan` now works\n"),
            std::string::npos);
  EXPECT_TRUE(run.err.ends_with("next: dorv devices\n")) << run.err;
  // The leading 1 is the argument count: the opener gets the address as one argument, code
  // included, not split or followed by options.
  EXPECT_EQ(read_file(login.opener_log), "1\n" + page + "?code=LABC-ODE1\n");

  const std::string cfg = read_file(login.home.config());
  EXPECT_NE(cfg.find(R"("api_token": "lab-token")"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find(R"("email": "operator@lab.test")"), std::string::npos);
  EXPECT_NE(cfg.find(R"("org": "Lab")"), std::string::npos);
  EXPECT_NE(cfg.find(R"("relay_url": ")" + relay.url() + "\""), std::string::npos);
  // The generated ssh_config lies beside the program's own config, and the user's file only
  // includes it. The whole file is compared because no .ssh/config was put there before the run.
  const std::string ssh_config = std::filesystem::path(login.home.config()).parent_path().string() + "/ssh_config";
  EXPECT_EQ(read_file(login.home.home() + "/.ssh/config"), "Include \"" + ssh_config + "\"\n");
  EXPECT_EQ(relay.count("/cli/auth/poll"), 3);
  // The start request names this machine and the program's version.
  EXPECT_NE(read_file(relay.dir() + "/requests.jsonl").find(R"(\"cliVersion\":\"0.2.56\",\"hostname\":\"labhost\")"),
            std::string::npos);
}

// One failing sign-in: seed and script go to the SigninRelay constructor in that order, and error
// is the text expected after "Error: ", up to the end of its line.
struct Ending {
  const char* name;
  std::string seed;
  std::string script;
  std::string error;
};

// Each ends the command with its text and exit status 1, and leaves nothing behind.
void expect_endings(const std::vector<Ending>& cases) {
  // Relay and home are made anew for each case. Otherwise a file or a request from an earlier case
  // could decide the checks that neither the config nor .ssh exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dorv_test::SigninRelay relay(c.seed, c.script);
    Login login;
    auto run = login.run(relay.url());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("Error: " + c.error + "\n"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(login.home.config()));
    EXPECT_FALSE(std::filesystem::exists(login.home.home() + "/.ssh"));
  }
}

TEST(SigninCommand, DeniedOrExpired) {
  DORV_TEST_NEEDS_SEAMS();
  expect_endings({
      {"denied", R"({"auth":{"outcome":"deny","pendingPolls":1}})", "", "login was denied in the browser"},
      {"expired", R"({"auth":{"outcome":"expire"}})", "", "login request expired — run `dorv login` to try again"},
  });
}

// The first two cases fail before any poll is due. The third gets past the start and then waits on
// a reply that never comes; its 2 s lifetime is well below the 15 s that run() allows the program,
// so the sign-in's own deadline is reached first.
TEST(SigninCommand, FailingStartOrStalledPoll) {
  DORV_TEST_NEEDS_SEAMS();
  expect_endings({
      {"start fails", "", R"({"routes":[{"path":"/cli/auth/start","status":500}]})",
       "device-authorization start failed: status 500 Internal Server Error"},
      {"start rate-limited", "", R"({"routes":[{"path":"/cli/auth/start","status":429}]})",
       "rate-limited by the relay — wait a minute and try again"},
      // A poll that never answers is cut off at the deadline instead of hanging the command.
      {"stalled poll", R"({"auth":{"expiresIn":2}})", R"({"routes":[{"path":"/cli/auth/poll","stall":true}]})",
       "login timed out after 2s — run `dorv login` to try again"},
  });
}

TEST(SigninCommand, UnreachableRelayFailsAtStart) {
  DORV_TEST_NEEDS_SEAMS();
  Login login;
  auto run = login.run(dorv_test::dead_relay_url());
  EXPECT_EQ(run.status, 1);
  // Only the start of the message is compared, since the rest depends on the address and on the
  // system's connection error.
  EXPECT_NE(run.err.find("Error: error sending request for url"), std::string::npos) << run.err;
}

TEST(SigninCommand, TokenLoginAsksNothingOfTheRelay) {
  DORV_TEST_NEEDS_SEAMS();
  Login login;
  dorv_test::ProgramOptions o;
  o.env = {{"HOME", login.home.home()}, {"DORV_RELAY", std::nullopt}, {"DORV_API_TOKEN", std::nullopt}};
  const std::string relay = dorv_test::dead_relay_url();
  // The relay address is dead, so status 0 shows that a token given on the command line is saved
  // without any reply from the relay. The failed signing-key check only adds notes to the error
  // output.
  auto run = dorv_test::run_program(DORV_EXE, {"--config", login.home.config(), "login", "--relay", relay, "--token", "tok-9"}, o);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("saved config to " + login.home.config() + "\n")) << run.out;
  const std::string cfg = read_file(login.home.config());
  EXPECT_NE(cfg.find(R"("api_token": "tok-9")"), std::string::npos);
  EXPECT_EQ(cfg.find("email"), std::string::npos);
  EXPECT_TRUE(run.err.ends_with("next: dorv devices\n")) << run.err;
  // The relay could not say whether the org is locked, and the note does not pretend it is.
  EXPECT_NE(run.err.find("could not check whether this org uses an org signing key"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("whether this org uses an org signing key could not be checked"), std::string::npos);
  // The comma in the searched text matters. The note accepted above also contains "this org uses
  // an org signing key", but goes on with "could not be checked"; without the comma this check
  // would match that note.
  EXPECT_EQ(run.err.find("this org uses an org signing key,"), std::string::npos);
}

TEST(SigninCommand, SshConfigTroubleIsOnlyANote) {
  DORV_TEST_NEEDS_SEAMS();
  Login login;
  std::filesystem::create_directories(login.home.home() + "/.ssh");
  const std::string user_config = login.home.home() + "/.ssh/config";
  // The byte 0xff cannot occur in UTF-8, so the file exists but is not valid text. Setting up the
  // ssh config then has to give up without touching it.
  dorv_test::write_file(user_config, "Host \xff\n");
  dorv_test::ProgramOptions o;
  o.env = {{"HOME", login.home.home()}, {"DORV_RELAY", std::nullopt}, {"DORV_API_TOKEN", std::nullopt}};
  auto run = dorv_test::run_program(
      DORV_EXE, {"--config", login.home.config(), "login", "--relay", dorv_test::dead_relay_url(), "--token", "t"}, o);
  // The login itself still succeeds: the ssh config failure is reported as a note, the user's file
  // keeps its exact bytes and the token's config is saved.
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("note: could not set up the ssh config (read " + user_config +
                         " (refusing to overwrite a config we can't read)); run `dorv ssh-config` manually\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(read_file(user_config), "Host \xff\n");
  EXPECT_TRUE(std::filesystem::exists(login.home.config()));
}

}  // namespace
