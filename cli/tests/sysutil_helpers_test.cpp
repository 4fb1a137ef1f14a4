/*
 * Checks how raw machine names and free text are shaped for display, where hostname() looks for a
 * name, and how clock readings become whole seconds and ages. The plain helpers are run from
 * tables of input and expected output. hostname() depends on the process environment, so its tests
 * use a fixture that saves the variables, clears or replaces them, and puts them back. The order
 * they pin down is HOSTNAME, then COMPUTERNAME, then the output of a `hostname` program on PATH,
 * and "unknown" when none gives a usable name.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "dorv/platform/sysutil.hpp"
#include "dorv/session/clock.hpp"

namespace fs = std::filesystem;
using dorv::platform::clean_display_text;
using dorv::platform::hostname;
using dorv::platform::short_host_name;

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string in;
  std::string want;
};

TEST(ShortHostName, ShapesRawNames) {
  const std::string fifty = repeat("abcdefghij", 5);
  // The name is cut at the first dot before it is trimmed: "web01 . lan" becomes "web01 " and then
  // "web01", and " .a" leaves only a space, so the result is "unknown".
  const Case cases[] = {
      {"  box.example.com \n", "box"},
      {"Box-Name", "Box-Name"},
      {" .a", "unknown"},
      {"", "unknown"},
      {"\t \n", "unknown"},
      {"web01 . lan", "web01"},
      {"desk\n", "desk"},
      {fifty, fifty.substr(0, 40)},
      // Characters, not bytes: 45 two-byte letters keep 40 of them.
      {repeat("\xc3\xa9", 45), repeat("\xc3\xa9", 40)},
      // Unicode white space is trimmed too.
      {"\xe3\x80\x80name\xc2\xa0", "name"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_host_name(c.in), c.want) << "input: " << c.in;
}

// Sets the host-name sources for one test and restores them afterwards.
class HostnameEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOSTNAME", "COMPUTERNAME", "PATH"}) {
      const char* v = std::getenv(name);
      // An unset variable is kept as nullopt, apart from an empty one, because hostname() treats
      // the two differently and TearDown must restore the right one. The value is copied since
      // getenv's pointer may not outlive the changes below.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    ::unsetenv("HOSTNAME");
    ::unsetenv("COMPUTERNAME");
    // The process id keeps test processes that run at the same time out of each other's folder.
    bin_ = fs::temp_directory_path() / ("dorv-hostname-" + std::to_string(::getpid()));
    fs::create_directories(bin_);
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(bin_);
  }
  // A `hostname` program on an otherwise empty PATH.
  void fake_hostname_program(const std::string& script_body) {
    // PATH will hold nothing but this folder, so a script body can use only what the shell has
    // built in, such as echo, printf and exit; the shell itself is found by its absolute path.
    const fs::path prog = bin_ / "hostname";
    std::ofstream(prog) << "#!/bin/sh\n" << script_body << "\n";
    ::chmod(prog.c_str(), 0755);
    ::setenv("PATH", bin_.c_str(), 1);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path bin_;
};

TEST_F(HostnameEnv, HostnameVariableWinsEvenWhenEmpty) {
  ::setenv("COMPUTERNAME", "OTHER", 1);
  ::setenv("HOSTNAME", "build7.ci.example", 1);
  EXPECT_EQ(hostname(), "build7");
  ::setenv("HOSTNAME", "", 1);
  // A variable that is set but empty still ends the search: the result is "unknown", not the
  // "OTHER" in COMPUTERNAME.
  EXPECT_EQ(hostname(), "unknown");
}

TEST_F(HostnameEnv, ComputerNameKeepsItsCase) {
  ::setenv("COMPUTERNAME", "DESKTOP-Ab12", 1);
  EXPECT_EQ(hostname(), "DESKTOP-Ab12");
}

TEST_F(HostnameEnv, VariableThatIsNotUtf8IsPassedOver) {
  ::setenv("HOSTNAME", "bad\xff", 1);
  ::setenv("COMPUTERNAME", "fallback", 1);
  // The byte 0xff cannot occur in UTF-8, so HOSTNAME is treated as if it were absent and the next
  // source is asked.
  EXPECT_EQ(hostname(), "fallback");
}

TEST_F(HostnameEnv, ProgramOutputWithoutLineBreak) {
  fake_hostname_program("echo fakebox.lan");
  EXPECT_EQ(hostname(), "fakebox");
}

TEST_F(HostnameEnv, ProgramExitCodeIsNotLookedAt) {
  fake_hostname_program("printf 'failing-host'; exit 3");
  EXPECT_EQ(hostname(), "failing-host");
}

TEST_F(HostnameEnv, ProgramMissingOrNotUtf8GivesUnknown) {
  ::setenv("PATH", bin_.c_str(), 1);  // no program at all
  EXPECT_EQ(hostname(), "unknown");
  // The shell's printf turns \377 into the single byte 0xff. No source comes after the program, so
  // here a bad name ends in "unknown".
  fake_hostname_program("printf 'bad\\377'");
  EXPECT_EQ(hostname(), "unknown");
}

TEST(CleanDisplayText, DropsControlsCutsAndTrims) {
  // Controls are dropped first, then 200 characters are kept, then the ends are trimmed. In the
  // case of 199 x's and " yz" the space is the 200th, so "yz" is cut and the trim leaves 199.
  // Characters are counted, not bytes: 200 two-byte letters take 400 bytes.
  const Case cases[] = {
      {"\n\t", ""},
      {"a\x07" "b", "ab"},
      {"  My Org  ", "My Org"},
      {"line1\r\nline2", "line1line2"},
      {"a\xc2\x85" "b\xc2\x9f" "c", "abc"},  // C1 controls go too
      {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},     // a no-break space inside stays
      {repeat("x", 250), repeat("x", 200)},
      // Controls do not count towards the 200.
      {repeat("\x01", 300) + "abc", "abc"},
      // What lies past the 200th kept character is lost even when trimming shortens the text.
      {repeat("x", 199) + " yz", repeat("x", 199)},
      {repeat("\xc3\xa9", 201), repeat("\xc3\xa9", 200)},
      // A broken byte is shown as a replacement character rather than passed to the terminal.
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_display_text(c.in), c.want) << "input: " << c.in;
}

TEST(Clock, SecondsSinceEpochAndBeforeIt) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // Times before the epoch are held at 0; a negative count turned into an unsigned number would
  // become a huge one.
  EXPECT_EQ(dorv_session::util::unix_secs_of(epoch - seconds(1)), 0u);
  EXPECT_EQ(dorv_session::util::unix_secs_of(epoch - milliseconds(1)), 0u);
  EXPECT_EQ(dorv_session::util::unix_secs_of(epoch + milliseconds(1999)), 1u);
  // 100 * 365 * 86400 seconds is more than a signed 32-bit number can hold, so this fails if the
  // count is ever narrowed to one.
  EXPECT_EQ(dorv_session::util::unix_secs_of(epoch + hours(24 * 365 * 100)), 3153600000u);
  const uint64_t now = dorv_session::util::unix_now_secs();
  EXPECT_GT(now, 1600000000u);
  EXPECT_LE(now, static_cast<uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count()));
}

TEST(Clock, AgeOfStoredTimes) {
  using dorv_session::util::age_secs;
  // The stored time comes first, the current time second: 1600 - 1000 = 600. With 5200 stored, a
  // plain unsigned subtraction would wrap round to an enormous age, so the result is held at 0.
  EXPECT_EQ(age_secs(1000, 1600), 600u);
  EXPECT_EQ(age_secs(1600, 1600), 0u);
  EXPECT_EQ(age_secs(5200, 1600), 0u);  // from the future: brand new
  EXPECT_EQ(age_secs(0, 0), 0u);
}

}  // namespace
