// Loopback TCP ports for tests that start servers of their own.
#pragma once

#include <cstdint>

namespace dorv_test {

// A loopback TCP port that was free a moment ago: bound by a socket that is closed again.
std::uint16_t free_loopback_port();
// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool loopback_port_answers(std::uint16_t port);

}  // namespace dorv_test
