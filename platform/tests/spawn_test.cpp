// The one way to start a process: handles, environment, folder, start failures and the end.
#include "dorv/platform/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace plat = dorv::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[512];
  // Reads until end of file, which comes only when each copy of the pipe's write end is closed; a
  // copy left open would hang the test.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SpawnChild, PipesEnvironmentAndFolderReachTheChild) {
  ::setenv("DORV_SPAWN_DROPPED", "x", 1);
  const fs::path dir = fs::temp_directory_path() / ("dorv-spawn-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (bool end_with_parent : {false, true}) {
    plat::SpawnOptions o;
    o.in = plat::ChildIo::pipe;
    o.out = plat::ChildIo::pipe;
    o.err = plat::ChildIo::as_stdout;
    // nullopt removes a variable that the parent has set. The other value holds shell syntax and
    // must arrive as it stands.
    o.env = {{"DORV_SPAWN_SET", "a b;$(c)"}, {"DORV_SPAWN_DROPPED", std::nullopt}};
    o.cwd = dir;
    o.end_with_parent = end_with_parent;
    // ${NAME-unset} gives "unset" only for a variable that is absent, not for an empty one, and
    // exit 3 gives wait a status that differs from success.
    auto child = plat::spawn_child(
        {"sh", "-c", "read l; echo \"$l|$DORV_SPAWN_SET|${DORV_SPAWN_DROPPED-unset}|$(pwd)\"; echo err >&2; exit 3"}, o);
    ASSERT_TRUE(child.ok()) << child.error().message();
    ASSERT_EQ(::write(child->stdin_fd(), "hi\n", 3), 3);
    child->close_stdin();
    EXPECT_EQ(read_all(child->stdout_fd()), "hi|a b;$(c)|unset|" + dir.string() + "\nerr\n");
    EXPECT_EQ(child->wait(), 3);
    EXPECT_FALSE(child->signaled());
  }
  ::unsetenv("DORV_SPAWN_DROPPED");

  // Files are truncated or appended to; a clean environment holds only what is set.
  plat::SpawnOptions f;
  f.out = plat::ChildIo::file;
  f.out_file = dir / "out";
  f.clear_env = true;
  f.env = {{"ONLY", "1"}};
  std::ofstream(dir / "out") << "old\n";
  ASSERT_EQ(plat::spawn_child({"/usr/bin/env"}, f)->wait(), 0);
  // The old line is gone because append_files is still off.
  EXPECT_EQ(slurp(dir / "out"), "ONLY=1\n");
  f.append_files = true;
  ASSERT_EQ(plat::spawn_child({"/usr/bin/env"}, f)->wait(), 0);
  EXPECT_EQ(slurp(dir / "out"), "ONLY=1\nONLY=1\n");
  fs::remove_all(dir);
}

TEST(SpawnChild, StartFailuresAreErrorsAndEveryChildEnds) {
  for (bool end_with_parent : {false, true}) {
    plat::SpawnOptions o;
    o.end_with_parent = end_with_parent;
    // The failure must come from spawn_child itself, not later as an exit status of the child.
    auto missing = plat::spawn_child({"/nonexistent/dorv-missing-program"}, o);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message().find("starting /nonexistent/dorv-missing-program"), std::string::npos);
  }
  EXPECT_FALSE(plat::spawn_child({}).ok());

  // A child that ignores nothing ends on SIGTERM; wait_for gives up on a running one.
  auto sleeper = plat::spawn_child({"sleep", "30"}, {.new_process_group = true});
  ASSERT_TRUE(sleeper.ok());
  EXPECT_FALSE(sleeper->wait_for(20ms));
  // A child ended by a signal reports 128 plus its number: SIGTERM is 15, so stop gives 143.
  EXPECT_EQ(sleeper->stop(), 128 + SIGTERM);
  EXPECT_TRUE(sleeper->signaled());

  // One that is dropped while running is killed and reaped, not left behind.
  pid_t pid = -1;
  {
    auto dropped = plat::spawn_child({"sleep", "30"});
    ASSERT_TRUE(dropped.ok());
    // The pid is copied out because the child object is gone after the brace.
    pid = dropped->pid();
  }
  // Signal 0 only tests for the process. It would still succeed for a zombie, so a failure shows
  // that the child was reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
