// A log output that keeps the messages, for tests that look for the lines the program must write.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/log.hpp"

namespace dorv_test {

struct LogLines : dorv::log::Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void write(dorv::log::Level, std::string_view, std::string_view message,
             const std::vector<dorv::log::Field>&) override {
    std::lock_guard lock(mu);
    lines.emplace_back(message);
  }
  bool has(const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(lines.begin(), lines.end(), s) != lines.end();
  }
  bool has_prefix(const std::string& s) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(s, 0) == 0; });
  }
};

// The process's log output, installed with `filter` on first use (the filter of later calls is
// not looked at: a process installs one output).
inline LogLines& log_lines(const char* filter) {
  static LogLines* l = [filter] {
    auto* out = new LogLines;
    dorv::log::install(*dorv::log::Filter::parse(filter), out);
    return out;
  }();
  return *l;
}

}  // namespace dorv_test
