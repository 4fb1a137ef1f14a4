// How long an operator session waits on the relay before it counts the relay as gone: the
// WebSocket upgrade, the relay's first answer, and a silent peer after a keepalive ping.
#pragma once

#include <chrono>
#include <string_view>

namespace dorv_session {

struct RelayBounds {
  std::chrono::milliseconds upgrade{15000};       // TCP connect, TLS and the WebSocket upgrade
  std::chrono::milliseconds first_answer{15000};  // hello sent → agent_ready, error or agent_offline
  std::chrono::milliseconds keepalive{55000};     // the relay stream phase's keepalive period
  std::chrono::milliseconds silence{20000};       // after a keepalive ping: nothing heard → lost
};

// Test-only: the fault-injection tests cannot wait minutes for each bound, so they shorten them
// with DORV_TEST_RELAY_BOUNDS="upgrade=MS,answer=MS,keepalive=MS,silence=MS" (any subset). Not a
// user setting: it is read by nothing else, and a malformed value is ignored.
inline constexpr std::string_view kTestBoundsVariable = "DORV_TEST_RELAY_BOUNDS";

// The bounds in force (read once per process).
const RelayBounds& relay_bounds();
// The test variable's text applied to the defaults; exposed for its own test.
RelayBounds parse_test_bounds(std::string_view text);

}  // namespace dorv_session
