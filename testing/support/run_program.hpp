// Runs a program (usually the built `dorv`) as a child process with a chosen environment and
// collects its exit status, standard output and standard error. Bounded: a child that outlives
// the timeout is killed and reported with status -1.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dorv/platform/test_seams.hpp"

// For tests that steer the program through its test switches, which a Release build ignores.
#define DORV_TEST_NEEDS_SEAMS()                                                      \
  do {                                                                               \
    if (!dorv::platform::test_seams_built()) GTEST_SKIP() << "built without DORV_TEST_SEAMS"; \
  } while (0)

namespace dorv_test {

struct ProgramRun {
  int status = -1;  // exit code; -1 when killed by a signal or the timeout
  std::string out;
  std::string err;
};

struct ProgramOptions {
  // Set (or, with nullopt, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;
  std::chrono::milliseconds timeout{10000};
};

ProgramRun run_program(const std::string& path, const std::vector<std::string>& args,
                       const ProgramOptions& options = {});

// A started child with a pipe on its standard input, for tests that look at it while it runs.
class RunningProgram {
 public:
  RunningProgram(const std::string& path, const std::vector<std::string>& args, const ProgramOptions& options = {});
  ~RunningProgram();  // kills the child if still running
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  pid_t pid() const { return pid_; }
  void close_stdin();
  // Waits (bounded) for the end; standard output and error were sent to /dev/null.
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  bool reaped_ = false;
};

}  // namespace dorv_test
