// Access rights of the files that hold secrets, and the failures an ordinary user meets. The
// failures are provoked for real: the test program runs itself again as the unprivileged user
// 65534 through setpriv (the tests run as root in CI) and reports what the call returned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "dorv/platform/spawn.hpp"
#include "dorv/session/config.hpp"

namespace fs = std::filesystem;
using dorv_session::config::write_private_file;

namespace {

constexpr uid_t kNobody = 65534;

std::string result_text(const dorv::Result<void>& r) { return r.ok() ? "ok" : r.error().joined(); }

// In the re-run program: do one call as the unprivileged user, print its result and leave before
// the test runner starts.
int run_child_action(const std::string& action, const std::string& arg) {
  std::string out;
  if (action == "write_private") {
    out = result_text(write_private_file(arg, "new secret"));
  } else if (action == "load") {
    const auto loaded = dorv_session::config::load(arg);
    out = loaded.ok() ? "ok" : loaded.error().joined();
  } else if (action == "save") {
    out = result_text(dorv_session::config::save({"https://new", "new-token", {}, {}}, arg));
  } else {
    out = "unknown action " + action;
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

const int child_hook = [] {
  const char* action = std::getenv("DORV_TEST_CHILD");
  if (action != nullptr) {
    const char* arg = std::getenv("DORV_TEST_ARG");
    std::_Exit(run_child_action(action, arg ? arg : ""));
  }
  return 0;
}();

std::string self_exe() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/exe", ec).string();
}

// Root, setpriv, and a test program that user 65534 can reach (a checkout inside a private
// folder, such as one made by mktemp -d, is out of its reach).
bool can_switch_user() {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) return false;
  auto probe = dorv::platform::spawn_child(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "test", "-x", self_exe()});
  return probe.ok() && probe->wait() == 0;
}

// Runs `action` with `arg` as user 65534 and returns what it printed (standard output and error).
std::string run_as_nobody(const std::string& action, const fs::path& arg) {
  dorv::platform::SpawnOptions o;
  o.out = dorv::platform::ChildIo::pipe;
  o.err = dorv::platform::ChildIo::as_stdout;
  auto child = dorv::platform::spawn_child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                            "env", "DORV_TEST_CHILD=" + action, "DORV_TEST_ARG=" + arg.string(),
                                            self_exe()},
                                           o);
  if (!child.ok()) return "could not start: " + child.error().joined();
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  child->wait();
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

class PrivateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dorv-private-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // the unprivileged user must be able to reach inside
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(PrivateFile, NewFileIsPrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    const mode_t old = ::umask(mask);
    const fs::path p = dir_ / ("secret-" + std::to_string(mask));
    const auto r = write_private_file(p, "seed bytes");
    ::umask(old);
    ASSERT_TRUE(r.ok()) << r.error().joined();
    const struct stat st = stat_of(p);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(read_all(p), "seed bytes");
  }
}

TEST_F(PrivateFile, ReplacesAnOpenFileWithANewPrivateOne) {
  const fs::path p = dir_ / "key.json";
  std::ofstream(p) << "old content that is longer";
  ::chmod(p.c_str(), 0644);
  const ino_t old_inode = stat_of(p).st_ino;
  // Keep the old file open, as a reader elsewhere might: it must not see the new secret.
  std::ifstream reader(p);

  ASSERT_TRUE(write_private_file(p, "new").ok());
  const struct stat st = stat_of(p);
  EXPECT_NE(st.st_ino, old_inode);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_all(p), "new");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"key.json"});
  std::string seen;
  std::getline(reader, seen);
  EXPECT_EQ(seen, "old content that is longer");
}

TEST_F(PrivateFile, SymbolicLinkIsReplacedNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  std::ofstream(target) << "untouched";
  const fs::path p = dir_ / "creds.json";
  fs::create_symlink(target, p);

  ASSERT_TRUE(write_private_file(p, "secret").ok());
  EXPECT_EQ(read_all(target), "untouched");
  EXPECT_FALSE(fs::is_symlink(p));
  EXPECT_EQ(read_all(p), "secret");
}

TEST_F(PrivateFile, FailuresNameThePathAndTheCauseAndLeaveNothingBehind) {
  const fs::path missing = dir_ / "no-such-folder" / "f";
  auto r = write_private_file(missing, "x");
  ASSERT_FALSE(r.ok());
  const std::regex want_missing("creating private file " + missing.string() +
                                "\\.[0-9]+-[0-9a-f]+\\.tmp: No such file or directory \\(os error 2\\)");
  EXPECT_TRUE(std::regex_match(r.error().joined(), want_missing)) << r.error().joined();

  const fs::path folder = dir_ / "a-folder";
  fs::create_directories(folder / "inside");
  r = write_private_file(folder, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "replacing " + folder.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a-folder"});
}

// A file others may write, in a folder where the user cannot replace it: writing the secret into
// it in place would leave it readable by everyone, so the call fails and the file stays as it was.
TEST_F(PrivateFile, RefusesToWriteIntoAFileItCannotReplace) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root, setpriv and a test program user 65534 can run";
  struct Case {
    const char* name;
    mode_t folder_mode;
    std::string want;  // a pattern; PATH stands for the target's path
  } cases[] = {
      {"locked", 0755, "creating private file PATH\\.[0-9]+-[0-9a-f]+\\.tmp: Permission denied \\(os error 13\\)"},
      {"sticky", 01777, "replacing PATH: Operation not permitted \\(os error 1\\)"},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir_ / c.name;
    fs::create_directory(folder);
    ::chmod(folder.c_str(), c.folder_mode);
    const fs::path p = folder / "config.json";
    std::ofstream(p) << "old";
    ::chmod(p.c_str(), 0666);

    const std::string out = run_as_nobody("write_private", p);
    const std::regex want(std::regex_replace(c.want, std::regex("PATH"), p.string()));
    EXPECT_TRUE(std::regex_match(out, want)) << c.name << ": " << out;
    EXPECT_EQ(read_all(p), "old") << c.name;
    EXPECT_EQ(stat_of(p).st_mode & 07777, 0666u) << c.name;
    EXPECT_EQ(names_in(folder), std::set<std::string>{"config.json"}) << c.name;
  }
}

TEST_F(PrivateFile, UnprivilegedUserGetsAFileOfItsOwn) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root, setpriv and a test program user 65534 can run";
  const fs::path folder = dir_ / "home";
  fs::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
  const fs::path p = folder / "operator_key.json";
  std::ofstream(p) << "old";  // owned by root, replaceable because the folder is the user's

  EXPECT_EQ(run_as_nobody("write_private", p), "ok");
  const struct stat st = stat_of(p);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_all(p), "new secret");
}

class ConfigAccess : public PrivateFile {};

TEST_F(ConfigAccess, FileOfAnotherUserCannotBeLoaded) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root, setpriv and a test program user 65534 can run";
  const fs::path p = dir_ / "config.json";
  ASSERT_TRUE(write_private_file(p, R"({"relay_url":"u","api_token":"t"})").ok());
  EXPECT_EQ(run_as_nobody("load", p), "reading config at " + p.string() +
                                          " (run `dorv login` first): Permission denied (os error 13)");
}

TEST_F(ConfigAccess, SaveIntoAFolderTheUserCannotWriteKeepsTheOldFile) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root, setpriv and a test program user 65534 can run";
  const std::string old_text = R"({"relay_url":"https://old","api_token":"old"})";
  // A file name without extension: the temporary file still ends in "json.tmp".
  const fs::path p = dir_ / "cfg";
  std::ofstream(p) << old_text;
  ::chmod(p.c_str(), 0666);

  const std::string out = run_as_nobody("save", p);
  const std::regex want("writing config to " + dir_.string() +
                        "/cfg\\.[0-9]+-[0-9a-f]+\\.json\\.tmp: creating private file \\S+: "
                        "Permission denied \\(os error 13\\)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
  EXPECT_EQ(read_all(p), old_text);

  // A folder to create under one the user cannot write.
  const fs::path nested = dir_ / "new" / "config.json";
  EXPECT_EQ(run_as_nobody("save", nested),
            "creating " + (dir_ / "new").string() + ": Permission denied (os error 13)");
}

}  // namespace
