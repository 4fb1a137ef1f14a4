// Socket addresses as the kernel and the QUIC library hand them over: compared by family, address
// and port (not by padding), and shown as "a.b.c.d:port" or "[v6]:port".
#pragma once

#include <sys/socket.h>

#include <string>

namespace dorv::platform {

bool same_socket_address(const sockaddr_storage& a, socklen_t a_len, const sockaddr_storage& b, socklen_t b_len);
std::string socket_address_text(const sockaddr_storage& a);

}  // namespace dorv::platform
