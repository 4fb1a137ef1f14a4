/*
 * Compares socket addresses and prints them, choosing by ss_family how to read the generic
 * storage. IPv4 and IPv6 are handled field by field, and other families fall back to raw bytes or
 * "?".
 */
#include "dorv/platform/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace dorv::platform {

bool same_socket_address(const sockaddr_storage& x, socklen_t x_len, const sockaddr_storage& y, socklen_t y_len) {
  if (x.ss_family != y.ss_family) return false;
  if (x.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&x);
    const auto* b = reinterpret_cast<const sockaddr_in*>(&y);
    // Ports and addresses are both in network order, so they compare without conversion. Padding
    // bytes are left out because they may differ between equal addresses.
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (x.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&x);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&y);
    return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  return x_len == y_len && std::memcmp(&x, &y, x_len) == 0;
}

std::string socket_address_text(const sockaddr_storage& x) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (x.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&x);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (x.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&x);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // Brackets separate the address's own colons from the port, as in "[::1]:80".
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

}  // namespace dorv::platform
