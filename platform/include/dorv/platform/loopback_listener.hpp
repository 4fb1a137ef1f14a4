// Who holds a TCP listener on 127.0.0.1, and whether it answers: what lets one process reuse a
// tunnel that another of this user's processes serves, without trusting whatever listens on a
// stale port.
#pragma once

#include <chrono>
#include <cstdint>

namespace dorv::platform {

// True when a socket listening on 127.0.0.1:port belongs to this user, is held open by process
// `pid`, and `pid` runs the same program as this process.
bool loopback_listener_held_by_this_program(std::uint16_t port, int pid);

// True when a connect to 127.0.0.1:port succeeds within `limit`.
bool loopback_port_answers(std::uint16_t port, std::chrono::milliseconds limit);

// This process's id.
int this_process_id();

}  // namespace dorv::platform
