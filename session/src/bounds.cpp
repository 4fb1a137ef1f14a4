/*
 * Turns a comma-separated list of name=milliseconds pairs into the relay's time limits, starting
 * from the defaults and overriding only the ones named. The process-wide limits come from an
 * environment variable that is read once, at the first call, and stay fixed from then on.
 */
#include "dorv/session/bounds.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

namespace dorv_session {

RelayBounds parse_test_bounds(std::string_view text) {
  RelayBounds b;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, eq), value = item.substr(eq + 1);
    unsigned long ms = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must be a number from 1 to 3600000 (one hour). With "answer=50ms",
    // "answer=0" or "answer=3600001" the pair is skipped and the limit keeps its earlier value.
    if (ec != std::errc() || end != value.data() + value.size() || ms == 0 || ms > 3'600'000) continue;
    const std::chrono::milliseconds d(ms);
    if (name == "upgrade") b.upgrade = d;
    else if (name == "answer") b.first_answer = d;
    else if (name == "keepalive") b.keepalive = d;
    else if (name == "silence") b.silence = d;
  }
  return b;
}

const RelayBounds& relay_bounds() {
  static const RelayBounds bounds = [] {
    const char* text = std::getenv(std::string(kTestBoundsVariable).c_str());
    return text ? parse_test_bounds(text) : RelayBounds{};
  }();
  return bounds;
}

}  // namespace dorv_session
