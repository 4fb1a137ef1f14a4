// The real program: exit statuses, which stream each text goes to, and the configuration path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dorv/platform/spawn.hpp"
#include "dorv/session/config.hpp"

namespace fs = std::filesystem;

namespace {

// A status of -1 means the program could not be started or was ended by a signal, so a crash can
// never match the exit statuses 0, 1 and 2 that the tests expect.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A file that does not exist reads as an empty string, with no error raised.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The process id and the test name in the folder name keep tests apart when several test processes
// run at once.
class CliExit : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("dorv-cli-exit-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a folder left by an earlier run is cleared first; removing a path
    // that is absent is not an error.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "xdg");
    fs::create_directories(dir_ / "home");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Where the program looks when no --config is given, because run() sets XDG_CONFIG_HOME to the
  // xdg folder.
  fs::path default_config() const { return dir_ / "xdg" / "dorv" / "config.json"; }

  void write_config(const fs::path& path) {
    dorv_session::config::Config cfg{"http://127.0.0.1:9", "tok-test", std::nullopt, std::nullopt};
    // An ASSERT in a helper returns only from the helper; the calling test goes on after a failed
    // save.
    ASSERT_TRUE(dorv_session::config::save(cfg, path).ok());
  }

  // Runs the program with a clean environment of its own.
  Outcome run(const std::vector<std::string>& words, std::vector<std::string> env = {}) {
    // These come after the caller's entries, and the loop below assigns in order, so a HOME or
    // PATH passed in env would be overwritten.
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "xdg").string());
    env.push_back("HOME=" + (dir_ / "home").string());
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<std::string> argv = {DORV_EXE};
    argv.insert(argv.end(), words.begin(), words.end());
    dorv::platform::SpawnOptions o;
    o.clear_env = true;
    for (const auto& kv : env) o.env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    o.in = dorv::platform::ChildIo::null;
    // Output goes to files because nothing reads it until the program has ended; a full pipe would
    // block the child while wait() blocks the test. Two files keep the streams apart for the
    // checks.
    o.out = o.err = dorv::platform::ChildIo::file;
    o.out_file = dir_ / "out";
    o.err_file = dir_ / "err";
    // Relative paths on the command line resolve inside the test's own folder, which the rel.json
    // case relies on.
    o.cwd = dir_;
    auto child = dorv::platform::spawn_child(argv, o);
    // ASSERT cannot be used in a function that returns a value, so the test continues here and the
    // lines below check child.ok() again.
    EXPECT_TRUE(child.ok());
    const int st = child.ok() ? child->wait() : -1;
    const fs::path out = o.out_file, err = o.err_file;
    Outcome r;
    r.status = child.ok() && !child->signaled() ? st : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  fs::path dir_;
};

// Text without a newline comes back whole, since find then gives npos.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

}  // namespace

TEST_F(CliExit, HelpVersionAndRefusals) {
  auto bare = run({});
  // The same usage text is an error on stderr when no subcommand is given, but a normal answer on
  // stdout for --help.
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_NE(bare.err.find("Subcommands:"), std::string::npos);

  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Subcommands:"), std::string::npos);
  EXPECT_TRUE(help.err.empty());

  auto version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "dorv 0.2.56\n");

  // Command lines refused by the parser: status 2 with the reason on stderr only. Port 70000 is
  // over the limit of 65535.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"org", "custodian"}, {"devices", "-V"}, {"proxy", "--port", "70000"}}) {
    auto r = run(words);
    EXPECT_EQ(r.status, 2) << words[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_FALSE(r.err.empty());
  }
}

TEST_F(CliExit, RefusedLinesReadNoConfiguration) {
  // A conflict is refused before the configuration is read, even when that would fail too.
  auto r = run({"services", "dev", "--enable", "ssh", "--disable", "vnc"});
  EXPECT_EQ(r.status, 2);
  // SetUp makes no configuration file, so any attempt to read one would leave this phrase in the
  // error.
  EXPECT_EQ(r.err.find("reading config"), std::string::npos);
}

TEST_F(CliExit, MissingConfigurationIsReportedWithItsCause) {
  auto r = run({"devices"});
  EXPECT_EQ(r.status, 1);
  // The whole first line is compared, so the cause must stand on later lines.
  EXPECT_EQ(first_line(r.err),
            "Error: reading config at " + default_config().string() + " (run `dorv login` first)");
  EXPECT_NE(r.err.find("Caused by:"), std::string::npos);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos);

  // --config before or after the subcommand names the same file; a relative one stays relative.
  fs::path other = dir_ / "other" / "c.json";
  for (const auto& words : {std::vector<std::string>{"--config", other.string(), "whoami"},
                            std::vector<std::string>{"whoami", "--config", other.string()}}) {
    auto w = run(words);
    EXPECT_EQ(first_line(w.err), "Error: reading config at " + other.string() + " (run `dorv login` first)");
  }
  EXPECT_EQ(first_line(run({"whoami", "--config", "rel.json"}).err),
            "Error: reading config at rel.json (run `dorv login` first)");
  // Org commands need it too, the purely local ones included.
  EXPECT_EQ(run({"org", "kit"}).status, 1);
  EXPECT_NE(run({"org", "kit"}).err.find("reading config at"), std::string::npos);

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(dir_ / "bad.json") << "{not json";
  auto bad = run({"whoami", "--config", (dir_ / "bad.json").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(first_line(bad.err), "Error: parsing config file " + (dir_ / "bad.json").string());

  // A token in a file others can read is reported (the command still runs).
  std::ofstream(dir_ / "shared.json") << R"({"relay_url":"http://127.0.0.1:1","api_token":"t"})";
  // The call replaces the mode instead of adding to it, giving exactly 0604 whatever the umask
  // was.
  fs::permissions(dir_ / "shared.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  auto shared = run({"whoami", "--config", (dir_ / "shared.json").string()});
  // The exit status is left unchecked, since only the warning matters here and the relay address
  // is a loopback port.
  EXPECT_NE(shared.err.find("holds your API token and other users can read it"), std::string::npos) << shared.err;
}

TEST_F(CliExit, LogoutWithoutConfigurationSucceeds) {
  auto r = run({"logout"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "not signed in\n");
}

TEST_F(CliExit, DomainAndRangeTexts) {
  // With a valid configuration in place, the commands get past reading it and fail on their
  // arguments.
  write_config(default_config());
  struct Case {
    std::vector<std::string> words;
    std::string first;
  };
  const std::vector<Case> cases = {
      {{"net", "ip", "x", "--range", "10.0.0.0/23"}, "Error: --range /23: use /8 to /22 (at least 1024 addresses)"},
      {{"net", "ip", "x", "--range", "10.0.0.0"}, "Error: --range `10.0.0.0`: expected a.b.c.d/prefix"},
      {{"net", "up", "--domain", "..."}, "Error: --domain `...`: not a domain name"},
      {{"net", "up", "--domain", "my domain"}, "Error: --domain `my domain`: not a domain name"},
      {{"net", "up", "--range", "198.18.0.1/15", "--domain", " "},
       "Error: --range 198.18.0.1/15 is not a network address (host bits set)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.words);
    EXPECT_EQ(r.status, 1) << c.first;
    EXPECT_EQ(first_line(r.err), c.first);
  }
}

TEST_F(CliExit, LoginRelayChecks) {
  auto no_scheme = run({"login", "--relay", "relay.example.com", "--token", "sekret-value"});
  EXPECT_EQ(no_scheme.status, 1);
  // rfind with position 0 tests only the start of the string, so the message may go on after this
  // text.
  EXPECT_EQ(first_line(no_scheme.err).rfind("Error: relay must start with https:// (got 'relay.example.com')", 0), 0u);
  // No --relay is given, so the address comes from DORV_RELAY, and plain http to this host is
  // refused.
  auto from_env = run({"login", "--token", "sekret-value"}, {"DORV_RELAY=http://relay.example.com"});
  EXPECT_EQ(from_env.status, 1);
  EXPECT_NE(from_env.err.find("use the relay's https:// address"), std::string::npos);
  // The token given on the command line must not be repeated in either error.
  EXPECT_EQ(from_env.err.find("sekret-value"), std::string::npos);
  EXPECT_EQ(no_scheme.err.find("sekret-value"), std::string::npos);
}

TEST_F(CliExit, EveryCommandEndsWithAReportOrSuccessNeverACrash) {
  // Each reaches its handler; one whose subsystem is missing says so in one sentence. Every outside
  // host points at a closed loopback port.
  write_config(default_config());
  const std::vector<std::string> env = {"DORV_UPDATE_BASE=http://127.0.0.1:9"};
  for (const auto& words : {std::vector<std::string>{"vnc", "box"}, {"ssh", "box", "-v"}, {"upgrade", "--self"},
                            {"org", "lock", "status"}, {"revoke", "box"}}) {
    auto r = run(words, env);
    // A crash by signal would give -1 here, so status 1 shows that the program ended by itself.
    EXPECT_EQ(r.status, 1) << words[0];
    // The report must be the very first text on stderr, with no warning before it.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("panicked"), std::string::npos) << r.err;
    // Either outcome is accepted: an ordinary failure, or the fixed sentence for a subsystem that
    // is absent. Only the wording of the latter is checked.
    if (r.err.find("not built") != std::string::npos) {
      EXPECT_NE(r.err.find("not built into this version of dorv yet"), std::string::npos) << r.err;
    }
  }
  auto approve = run({"org", "approve"});
  EXPECT_EQ(approve.status, 1);
  EXPECT_EQ(first_line(approve.err),
            "Error: name a device (`dorv org approve <id>`) or sign every unsigned one (`dorv org approve --all`)");
  auto kit = run({"org", "kit"});
  EXPECT_EQ(kit.status, 1);
  // The entire stderr is compared, so this error must come without a cause.
  EXPECT_EQ(kit.err, "Error: this machine does not hold the org signing key\n");
}

TEST_F(CliExit, OrgCommandsNeedTheConfigurationFirst) {
  // The kit needs no relay, but like every org command it reads the configuration first.
  auto kit = run({"org", "kit"});
  // Same command as in the test above but with no configuration written, so the missing file must
  // be reported before the missing signing key.
  EXPECT_EQ(kit.status, 1);
  EXPECT_EQ(first_line(kit.err), "Error: reading config at " + default_config().string() +
                                     " (run `dorv login` first)");
}
