// Loopback TCP ports for tests that start servers of their own.
#pragma once

#include <cstdint>

namespace dorv_test {

// A loopback TCP port of this process's own: held bound (not listening, SO_REUSEADDR) until the
// process ends, so no later call, no other process's bind(0) and no connect()'s local port takes
// it. The server meant for it must set SO_REUSEADDR to bind it (python's http.server, sshd and
// Asio acceptors do); a client that connects before a server listens is refused.
std::uint16_t free_loopback_port();
// Whether something accepts TCP connections on 127.0.0.1:`port` now.
bool loopback_port_answers(std::uint16_t port);
// Waits (up to 15 s) until something accepts TCP connections on 127.0.0.1:`port`; false if nothing
// does by then. For a server started as a child, before a test sends anything its way.
bool wait_loopback_port(std::uint16_t port);
// A TCP socket listening on 127.0.0.1 at a port the system picks, for a server thread of a test;
// sets `port`. Throws std::runtime_error when it cannot.
int listen_loopback(std::uint16_t& port);

}  // namespace dorv_test
