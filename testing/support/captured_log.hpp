// The process's log output for a test program: every event as one line, "message name=value…",
// kept in memory. Installed on first use with the filter "info" (a process installs one output).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/log.hpp"

namespace dorv_test {

struct CapturedLog : dorv::log::Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(dorv::log::Level, std::string_view, std::string_view message,
             const std::vector<dorv::log::Field>& fields) override {
    std::lock_guard lk(mu);
    std::string l(message);
    for (const auto& f : fields) l += " " + std::string(f.name) + "=" + f.value;
    lines.push_back(l);
  }
  // Lines that contain `text`.
  int count(std::string_view text) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool contains(std::string_view text) { return count(text) > 0; }
  void clear() {
    std::lock_guard lk(mu);
    lines.clear();
  }
};

inline CapturedLog& captured_log() {
  static CapturedLog* log = [] {
    auto* l = new CapturedLog;
    dorv::log::install(dorv::log::Filter::parse_lenient("info"), l);
    return l;
  }();
  return *log;
}

}  // namespace dorv_test
