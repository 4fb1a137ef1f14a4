// UDP socket calls the transport makes on a socket's descriptor outside the runtime.
#pragma once

#include <sys/socket.h>

#include <cstddef>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// Stops an ICMP port-unreachable for an earlier send from failing a later receive. Linux reports
// such errors on unconnected UDP sockets only when asked to (IP_RECVERR), so there is nothing to
// switch off and this always succeeds; the readers skip those errors anyway.
dorv::Result<void> disable_udp_connreset(int fd);

// Sends one datagram. When the send buffer is full it waits for room, at most `wait_ms`, and
// tries once more. Safe to call from any thread while another thread receives on the socket.
// Gives the byte count or the errno value of the failure (negated).
long udp_send_to(int fd, const void* data, std::size_t size, const sockaddr* to, socklen_t to_len, int wait_ms = 100);

}  // namespace dorv::platform
