// A child process whose standard output and error arrive on one pipe that the test reads while
// it runs: wait for a line, then signal it, then collect the rest and its exit status.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace dorv_test {

class WatchedChild {
 public:
  // Runs `args` (looked up on PATH) with `env` set on top of this process's environment (an empty
  // value removes the variable) and DORV_LOG removed.
  WatchedChild(std::vector<std::string> args, const std::map<std::string, std::string>& env);
  ~WatchedChild();  // kills the child if still running
  WatchedChild(const WatchedChild&) = delete;
  WatchedChild& operator=(const WatchedChild&) = delete;

  // The first line starting with `prefix` once it arrived (waits up to 15 s), else empty.
  std::string line_starting(const std::string& prefix);
  // Waits for the end (output read up to 10 s without a byte); the output left is appended.
  int wait();
  pid_t pid() const { return pid_; }
  const std::string& output() const { return buf_; }

 private:
  bool read_more(int ms);
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string buf_;
};

}  // namespace dorv_test
