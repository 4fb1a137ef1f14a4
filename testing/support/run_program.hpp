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

#include "dorv/platform/spawn.hpp"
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
  pid_t pid() const { return child_.pid(); }
  void close_stdin();
  // Waits (bounded) for the end; standard output and error were sent to /dev/null.
  int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  dorv::platform::Child child_;
};

// A started child whose standard output (and, when asked, standard error) the test reads line by
// line while it runs. The child leads a process group of its own, which is killed when the object
// goes, so nothing it started is left behind.
class OutputChild {
 public:
  OutputChild(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
              bool with_stderr = false, std::vector<std::string> unset = {});
  OutputChild(const OutputChild&) = delete;
  OutputChild& operator=(const OutputChild&) = delete;

  // The first line of output that starts with `prefix`, waiting up to `limit`; "" when none came
  // (or the output ended first).
  std::string line_starting(const std::string& prefix,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(15000));
  // Waits up to `limit` for the end, reading the rest of the output. The exit code; -1 when a
  // signal ended the child; -2 when it still runs.
  int wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  pid_t pid() const { return child_.pid(); }
  const std::string& output() const { return buf_; }

 private:
  // Reads what arrives within `ms`; false once the output has ended.
  bool read_more(int ms);
  dorv::platform::Child child_;
  bool ended_ = false;
  std::string buf_;
};

}  // namespace dorv_test
