// The process frame, seen through the real program: exit statuses, the error report, the panic
// report, the thread "dorv-main" and ending the process with a command's own code.
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/run_program.hpp"

using dorv_test::ProgramOptions;
using dorv_test::run_program;

namespace {

dorv_test::ProgramRun run_frame(const std::string& mode, std::map<std::string, std::optional<std::string>> env = {}) {
  ProgramOptions o;
  o.env = std::move(env);
  o.env["DORV_TEST_FRAME"] = mode;
  o.env["DORV_LOG"] = std::nullopt;
  return run_program(DORV_EXE, {}, o);
}

std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(dir + "/" + e->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(d);
  return names;
}

}  // namespace

// The "quick" modes ask for the quick end (as ssh and scp do) with a task still parked on a
// worker: the process still reports, flushes and takes the command's code, without waiting for it.
TEST(Frame, ExitStatusAndErrorReport) {
  DORV_TEST_NEEDS_SEAMS();
  struct Case {
    const char* mode;
    int status;
    const char* err;
    const char* out = "";
  } cases[] = {
      {"ok", 0, ""},
      {"error0", 1, "Error: frame test failure\n"},
      {"error1", 1, "Error: frame test failure\n\nCaused by:\n    inner cause\n"},
      {"error2", 1, "Error: frame test failure\n\nCaused by:\n    0: first cause\n    1: second cause\n"},
      {"quick0", 0, "", "flushed at the quick end"},
      {"quick255", 255, "", "flushed at the quick end"},
      {"quick-error", 1, "Error: quick end failure\n", "flushed at the quick end"},
  };
  for (const auto& c : cases) {
    auto r = run_frame(c.mode);
    EXPECT_EQ(r.status, c.status) << c.mode;
    EXPECT_EQ(r.err, c.err) << c.mode;
    EXPECT_EQ(r.out, c.out) << c.mode;
  }
}

TEST(Frame, PanicOnMainThreadEndsWithMainThreadPanicked) {
  DORV_TEST_NEEDS_SEAMS();
  auto r = run_frame("panic");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "thread 'dorv-main' panicked: frame test panic\nError: the main thread panicked\n");
}

TEST(Frame, RuntimeThatCannotBeBuiltIsAnError) {
  DORV_TEST_NEEDS_SEAMS();
  auto r = run_frame("ok", {{"DORV_WORKER_THREADS", "lots"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: DORV_WORKER_THREADS must be a whole number from 1 to 999999, not \"lots\"\n");
  EXPECT_EQ(run_frame("ok", {{"DORV_WORKER_THREADS", "2"}}).status, 0);
}

TEST(Frame, CommandRunsOnThreadDorvMainAndWaitsOnTheBlockingPool) {
  DORV_TEST_NEEDS_SEAMS();
  ProgramOptions o;
  o.env["DORV_TEST_FRAME"] = "wait";
  dorv_test::RunningProgram p(DORV_EXE, {}, o);
  std::set<std::string> names;
  for (int i = 0; i < 500; ++i) {
    names = thread_names(p.pid());
    if (names.count("dorv-main") && names.count("dorv-blocking")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(names.count("dorv-main"));
  EXPECT_TRUE(names.count("dorv-blocking"));  // the wait runs off "dorv-main"
  p.close_stdin();
  EXPECT_EQ(p.wait(), 0);
}

TEST(Frame, RoutineRunsOnDorvMainWithA16MiBStack) {
  DORV_TEST_NEEDS_SEAMS();
  auto r = run_frame("stack");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "dorv-main 16777216\n");
}

TEST(Frame, CommandCanEndTheProcessWithItsOwnCodeAfterFlushing) {
  DORV_TEST_NEEDS_SEAMS();
  for (int code : {0, 3, 130}) {
    auto r = run_frame("exit" + std::to_string(code));
    EXPECT_EQ(r.status, code);
    EXPECT_EQ(r.out, "flushed before exit");  // no line break: only an explicit flush shows it
    EXPECT_EQ(r.err, "");
  }
}

