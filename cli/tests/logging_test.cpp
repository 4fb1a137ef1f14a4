// Logging set-up through the real program: helper mode and its log file, the filter variable and
// its defaults, NO_COLOR and the line layout. DORV_TEST_FRAME=log logs one event per level on the
// targets "dorv_cli::frame_test" and "turn::client".
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "main/logging.hpp"
#include "support/run_program.hpp"

namespace fs = std::filesystem;
using dorv_test::ProgramOptions;

namespace {

// What a test sees of one run of the program: its exit status and everything it wrote to standard
// error.
struct LogRun {
  int status;
  std::string err;
};

class Logging : public testing::Test {
 protected:
  void SetUp() override {
    DORV_TEST_NEEDS_SEAMS();
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/dorv-logging-XXXXXX";
    dir_ = mkdtemp(tmpl);
    log_path_ = dir_ + "/net-helper.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The event trigger and the helper log path are always set here and override the caller's env.
  // DORV_LOG and NO_COLOR are filled in only when the caller left them out, so settings in the
  // shell that starts the tests do not leak in.
  LogRun run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env,
             std::string log_path = {}) {
    ProgramOptions o;
    o.env = std::move(env);
    o.env["DORV_TEST_FRAME"] = "log";
    o.env["DORV_HELPER_LOG_PATH"] = log_path.empty() ? log_path_ : log_path;
    if (!o.env.count("DORV_LOG")) o.env["DORV_LOG"] = std::nullopt;
    // count() finds a key even when its value is nullopt, so a test can pass nullopt for NO_COLOR
    // without it being replaced by "1".
    if (!o.env.count("NO_COLOR")) o.env["NO_COLOR"] = "1";
    auto r = dorv_test::run_program(DORV_EXE, args, o);
    return {r.status, r.err};
  }
  std::string log_file() const {
    std::ifstream f(log_path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  std::string dir_, log_path_;
};

// The events of one run that passed, as "LEVEL target" words in order.
std::vector<std::string> events(const std::string& text) {
  // Group 1 is the level and group 2 the target; the level word in the message is matched but not
  // compared with group 1. The pattern starts at the date, so a line with colour escapes in front
  // does not match.
  static const std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +([A-Z]+) ([a-z_:]+): ([A-Z]+) event n=1$)");
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // A line that does not fit the layout becomes an entry of its own, so the comparison fails and
    // shows the text instead of silently losing it.
    if (std::regex_match(l, m, line))
      out.push_back(m[1].str() + " " + m[2].str());
    else
      out.push_back("unexpected line: " + l);
  }
  return out;
}

// The console lets warnings through for dorv_cli but only errors for turn. The order matters,
// since the vectors are compared element by element.
const std::vector<std::string> kConsoleDefault = {"ERROR dorv_cli::frame_test", "WARN dorv_cli::frame_test",
                                                  "ERROR turn::client"};
const std::vector<std::string> kHelperDefault = {"ERROR dorv_cli::frame_test", "WARN dorv_cli::frame_test",
                                                 "INFO dorv_cli::frame_test",  "ERROR turn::client",
                                                 "WARN turn::client",          "INFO turn::client"};

}  // namespace

// The two words must stand at positions 1 and 2 with exact case. The program path and later
// arguments make no difference, but an option in front shifts the words and turns the mode off.
TEST(HelperMode, OnlyExactlyNetHelperServeFirst) {
  using dorv::main::is_helper_mode;
  EXPECT_TRUE(is_helper_mode({"dorv", "net", "helper-serve"}));
  EXPECT_TRUE(is_helper_mode({"/usr/local/lib/dorv/dorv", "net", "helper-serve", "--x"}));
  EXPECT_FALSE(is_helper_mode({"dorv", "--config", "c.json", "net", "helper-serve"}));
  EXPECT_FALSE(is_helper_mode({"dorv", "net", "Helper-serve"}));
  EXPECT_FALSE(is_helper_mode({"dorv", "net"}));
  EXPECT_FALSE(is_helper_mode({"dorv"}));
}

TEST_F(Logging, ConsoleDefaultGoesToStandardError) {
  auto r = run({"status"}, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(events(r.err), kConsoleDefault);
  EXPECT_FALSE(fs::exists(log_path_));
}

TEST_F(Logging, HelperAppendsToItsLogFileAndNeverTruncates) {
  { std::ofstream(log_path_) << "earlier line\n"; }
  // The second run would wipe out the events of the first if the file were opened for truncation.
  for (int i = 0; i < 2; ++i) {
    auto r = run({"net", "helper-serve"}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  std::string text = log_file();
  // This has to be an ASSERT, because the next step cuts off the 13 bytes of "earlier line\n" and
  // is meaningless if the text starts otherwise.
  ASSERT_EQ(text.rfind("earlier line\n", 0), 0u);
  auto ev = events(text.substr(13));
  std::vector<std::string> twice = kHelperDefault;
  twice.insert(twice.end(), kHelperDefault.begin(), kHelperDefault.end());
  EXPECT_EQ(ev, twice);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

TEST_F(Logging, HelperWithMissingFolderLogsToStandardErrorWithConsoleDefault) {
  std::string missing = dir_ + "/no-such-folder/net-helper.log";
  auto r = run({"net", "helper-serve"}, {}, missing);
  // A log file that cannot be opened does not make the helper fail.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(events(r.err), kConsoleDefault);
  EXPECT_FALSE(fs::exists(dir_ + "/no-such-folder"));  // the folder is not created
}

TEST_F(Logging, ConfigBeforeNetHelperServeIsNotHelperMode) {
  auto r = run({"--config", dir_ + "/c.json", "net", "helper-serve"}, {});
  EXPECT_EQ(events(r.err), kConsoleDefault);
  EXPECT_FALSE(fs::exists(log_path_));
}

// A bare level covers targets without an entry of their own. "turn=debug" has none, so dorv_cli
// events vanish; in "error,dorv_cli=info" the bare error applies to turn::client only.
TEST_F(Logging, FilterVariable) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> want;
  } cases[] = {
      {"turn=debug", {"ERROR turn::client", "WARN turn::client", "INFO turn::client", "DEBUG turn::client"}},
      {"error,dorv_cli=info", {"ERROR dorv_cli::frame_test", "WARN dorv_cli::frame_test", "INFO dorv_cli::frame_test",
                               "ERROR turn::client"}},
      {"debug,dorv_cli=loud", kConsoleDefault},  // one bad entry: the whole value is ignored
      {std::string("info,\xff"), kConsoleDefault},
      {"", {}},  // set but empty: no entries, nothing passes
  };
  for (const auto& c : cases) {
    auto r = run({"status"}, {{"DORV_LOG", c.value}});
    EXPECT_EQ(events(r.err), c.want) << *c.value;
  }
  // The helper's file takes the variable too, and falls back to its own default.
  auto r = run({"net", "helper-serve"}, {{"DORV_LOG", "warn,dorv_cli=loud"}});
  // A bad value falls back to the default of the mode, so info events still appear here although
  // the valid part of the value said warn.
  EXPECT_EQ(events(log_file()), kHelperDefault);
}

TEST_F(Logging, NoColorSetAndNonEmptyMeansNoEscapes) {
  auto plain = run({"status"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos);
  for (std::optional<std::string> v : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto coloured = run({"status"}, {{"NO_COLOR", v}});
    EXPECT_NE(coloured.err.find("\x1b["), std::string::npos);
    // Without the escapes the line is the plain one.
    std::string stripped = std::regex_replace(coloured.err, std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(events(stripped), kConsoleDefault);
  }
}
