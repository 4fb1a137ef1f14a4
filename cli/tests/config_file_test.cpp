/*
 * Checks how the configuration is saved, loaded and located by calling the library directly on
 * real files. Most tests go through a table of cases, writing each to the same path in a temporary
 * folder and comparing the loaded value, the exact bytes or the error. Listing the folder
 * afterwards shows whether a save left its temporary file behind. One test forks writers to race
 * against a reader, and the last compares only computed paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dorv/session/config.hpp"
#include "device_cache/device_cache.hpp"
#include "dorv/session/udp_state.hpp"

namespace fs = std::filesystem;
using dorv_session::config::Config;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The stream is closed when the statement ends, so a load that follows sees all the bytes. Earlier
// content is truncated.
void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Hidden files are listed too, so comparing the set with the expected names exposes any leftover.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// path_ is only a name after SetUp; each test creates the file, or a folder, there itself.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/dorv-config-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "config.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  fs::path path_;
};

TEST_F(ConfigFile, SaveWritesTheExactTextPrivatelyAndLeavesNoTemporaryFile) {
  // An unset email or org is left out instead of being written as null, quotes are escaped, and
  // the text ends without a newline.
  struct Case {
    Config cfg;
    std::string text;
  } cases[] = {
      {{"https://relay.example", "tok-1", std::nullopt, std::nullopt},
       "{\n  \"relay_url\": \"https://relay.example\",\n  \"api_token\": \"tok-1\"\n}"},
      {{"http://127.0.0.1:8080", "t", "ops@example.org", std::nullopt},
       "{\n  \"relay_url\": \"http://127.0.0.1:8080\",\n  \"api_token\": \"t\",\n"
       "  \"email\": \"ops@example.org\"\n}"},
      {{"https://r", "t", std::nullopt, "Acme \"West\""},
       "{\n  \"relay_url\": \"https://r\",\n  \"api_token\": \"t\",\n  \"org\": \"Acme \\\"West\\\"\"\n}"},
      {{"https://r", "t", "a@b", "Org"},
       "{\n  \"relay_url\": \"https://r\",\n  \"api_token\": \"t\",\n  \"email\": \"a@b\",\n"
       "  \"org\": \"Org\"\n}"},
  };
  // From the second case on, save replaces an existing file. The third text is shorter than the
  // second, so a file overwritten without truncation would show a leftover tail.
  for (const auto& c : cases) {
    const auto saved = dorv_session::config::save(c.cfg, path_);
    ASSERT_TRUE(saved.ok()) << saved.error().joined();
    EXPECT_EQ(read_all(path_), c.text);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear as
    // well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(names_in(dir_), std::set<std::string>{"config.json"});
    const auto loaded = dorv_session::config::load(path_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().joined();
    EXPECT_EQ(*loaded, c.cfg);
  }
}

TEST_F(ConfigFile, LoadReadsTheMembersByTheirRules) {
  // Optional members may be null, order is free, and unknown members are skipped even when nested.
  // An array is read by position as relay, token, email, org, and may stop early: three items
  // leave org unset.
  struct Case {
    std::string text;
    Config want;
  } cases[] = {
      {R"({"relay_url":"https://r","api_token":"t","email":null,"org":null})", {"https://r", "t", {}, {}}},
      {" \r\n\t{\"org\":\"O\",\"api_token\":\"t\",\"relay_url\":\"u\"}\n\n", {"u", "t", {}, "O"}},
      {R"({"relay_url":"u","x":{"deep":[1,2,{"y":null}]},"api_token":"t","version":3})", {"u", "t", {}, {}}},
      {R"(["u","t","e@x"])", {"u", "t", "e@x", {}}},
  };
  for (const auto& c : cases) {
    write_all(path_, c.text);
    const auto loaded = dorv_session::config::load(path_);
    ASSERT_TRUE(loaded.ok()) << c.text << ": " << loaded.error().joined();
    EXPECT_EQ(*loaded, c.want) << c.text;
  }
}

// Config has no place for unknown members, so a load followed by a save drops them; null loads as
// unset, which save omits.
TEST_F(ConfigFile, NullAndUnknownMembersAreNotWrittenBack) {
  write_all(path_, R"({"relay_url":"u","api_token":"t","email":null,"extra":true})");
  const auto loaded = dorv_session::config::load(path_);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(dorv_session::config::save(*loaded, path_).ok());
  EXPECT_EQ(read_all(path_), "{\n  \"relay_url\": \"u\",\n  \"api_token\": \"t\"\n}");
}

TEST_F(ConfigFile, ContentThatIsNotAConfigFailsWithTheReadersCause) {
  // An empty prefix demands only that some cause is given. A null token is refused although a null
  // email is accepted, because the token is required; a form feed is not JSON whitespace.
  struct Case {
    std::string text;
    std::string cause_prefix;
  } cases[] = {
      {R"({"relay_url":"https://r"})", "missing field `api_token`"},
      {"\xef\xbb\xbf{\"relay_url\":\"u\",\"api_token\":\"t\"}", ""},
      {"", ""},
      {"\f{\"relay_url\":\"u\",\"api_token\":\"t\"}", ""},
      {R"({"relay_url":"u","api_token":"t"} x)", "trailing characters"},
      {R"({"relay_url":"u","relay_url":"v","api_token":"t"})", "duplicate field `relay_url`"},
      {R"({"relay_url":"u","api_token":null})", "invalid type: null"},
      {R"({"relay_url":5,"api_token":"t"})", "invalid type: integer `5`"},
      {R"({"relay_url":"u","api_token":"t","email":false})", "invalid type: boolean `false`"},
      {R"({"relay_url":"u","api_token":"t","org":[]})", "invalid type"},
      {"[\"u\"]", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    write_all(path_, c.text);
    const auto loaded = dorv_session::config::load(path_);
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().message(), "parsing config file " + path_.string()) << c.text;
    // Stops the test here, since the next line indexes the list.
    ASSERT_EQ(loaded.error().causes().size(), 1u) << c.text;
    const std::string cause = loaded.error().causes()[0];
    EXPECT_FALSE(cause.empty());
    EXPECT_EQ(cause.substr(0, c.cause_prefix.size()), c.cause_prefix) << c.text;
    // The token of a damaged file never shows in the error.
    EXPECT_EQ(loaded.error().joined().find("\"t\""), std::string::npos) << c.text;
  }
}

TEST_F(ConfigFile, UnreadableFileTellsTheUserToSignIn) {
  // These fail before any parsing, so the message speaks of reading the file and not of parsing
  // it. The byte 0xff never occurs in UTF-8, and a folder fails with error 21 when read.
  struct Case {
    fs::path path;
    std::string cause;
  } cases[] = {
      {dir_ / "missing.json", "No such file or directory (os error 2)"},
      {dir_ / "not-utf8.json", "stream did not contain valid UTF-8"},
      {dir_, "Is a directory (os error 21)"},
  };
  write_all(dir_ / "not-utf8.json", "{\"relay_url\":\"\xff\",\"api_token\":\"t\"}");
  for (const auto& c : cases) {
    const auto loaded = dorv_session::config::load(c.path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message(),
              "reading config at " + c.path.string() + " (run `dorv login` first)");
    EXPECT_EQ(loaded.error().causes(), std::vector<std::string>{c.cause});
  }
}

TEST_F(ConfigFile, SaveCreatesMissingFoldersAndHandlesNamesWithoutExtension) {
  const Config cfg{"https://r", "t", {}, {}};
  // Neither a nor b exists yet, and the file name has no extension from which to form a temporary
  // name.
  const fs::path deep = dir_ / "a" / "b" / "cfg";
  ASSERT_TRUE(dorv_session::config::save(cfg, deep).ok());
  EXPECT_EQ(names_in(dir_ / "a" / "b"), std::set<std::string>{"cfg"});
  EXPECT_EQ(*dorv_session::config::load(deep), cfg);
}

TEST_F(ConfigFile, SaveFailuresKeepTheOldFileAndLeaveNoTemporaryFile) {
  const Config cfg{"https://r", "t", {}, {}};
  // The folder cannot be made: a file stands where it should be.
  write_all(dir_ / "plain", "x");
  auto r = dorv_session::config::save(cfg, dir_ / "plain" / "config.json");
  ASSERT_FALSE(r.ok());
  // The message names the folder that could not be made, not the configuration file.
  EXPECT_EQ(r.error().message(), "creating " + (dir_ / "plain").string());

  // The rename cannot replace what is there: a folder holding a file.
  fs::create_directories(path_ / "keep");
  r = dorv_session::config::save(cfg, path_);
  ASSERT_FALSE(r.ok());
  // The temporary file has been written by this point and only the rename fails, so the name check
  // below also proves that it was removed.
  EXPECT_EQ(r.error().message(), "installing config at " + path_.string());
  EXPECT_EQ(r.error().causes().size(), 1u);
  EXPECT_TRUE(fs::is_directory(path_ / "keep"));
  EXPECT_EQ(names_in(dir_), (std::set<std::string>{"config.json", "plain"}));
}

// Writers racing each other and a reader: every load sees one whole file, never a part.
TEST_F(ConfigFile, ConcurrentSavesNeverShowAHalfWrittenFile) {
  // The two differ in length and in every token character, so a cut or mixed file either fails to
  // parse or equals neither value.
  const Config a{"https://relay-a.example", std::string(3000, 'a'), "a@example", {}};
  const Config b{"https://relay-b.example", std::string(5000, 'b'), {}, "Org B"};
  // Saved before the fork so that the reader finds a file from its first load on.
  ASSERT_TRUE(dorv_session::config::save(a, path_).ok());
  std::vector<pid_t> writers;
  for (const Config* cfg : {&a, &b}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit; returning would run the rest of the test, and TearDown
    // would delete the folder under the others.
    if (pid == 0) {
      int failures = 0;
      for (int i = 0; i < 300; ++i) failures += dorv_session::config::save(*cfg, path_).ok() ? 0 : 1;
      ::_exit(failures == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }
  int bad_loads = 0;
  std::string first_bad;
  for (int i = 0; i < 600; ++i) {
    const auto loaded = dorv_session::config::load(path_);
    if (loaded.ok() && (*loaded == a || *loaded == b)) continue;
    // Only the first bad load is described, while the counter covers them all.
    if (bad_loads++ == 0) first_bad = loaded.ok() ? "other content" : loaded.error().joined();
  }
  // The writers must have ended before the folder is listed, or a temporary file still in use
  // could appear in it.
  for (const pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer's save failed";
  }
  EXPECT_EQ(bad_loads, 0) << first_bad;
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"config.json"});
}

// The configuration's own name plays no part: rel/cfg gives rel/device-cache.json. A bare
// config.json yields ./device-cache.json, and the dot matters because fs::path compares element by
// element.
TEST(StatePaths, FilesLieBesideTheConfigFile) {
  struct Case {
    fs::path config;
    fs::path device_cache;
    fs::path udp_state;
  } cases[] = {
      {"/home/u/.config/dorv/config.json", "/home/u/.config/dorv/device-cache.json",
       "/home/u/.config/dorv/udp-state.json"},
      {"config.json", "./device-cache.json", "./udp-state.json"},
      {"rel/cfg", "rel/device-cache.json", "rel/udp-state.json"},
      {"/config.json", "/device-cache.json", "/udp-state.json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dorv_cli::device_cache::path(c.config), c.device_cache) << c.config;
    EXPECT_EQ(dorv_session::udp_state::path(c.config), c.udp_state) << c.config;
  }
}

}  // namespace
