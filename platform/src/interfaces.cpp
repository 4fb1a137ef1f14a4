/*
 * Copies the system's linked list of interface addresses into a vector, one entry for each
 * address, so an interface with several addresses appears several times. The entries hold copies,
 * which lets the system's list be freed before returning.
 */
#include "dorv/platform/interfaces.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace dorv::platform {

dorv::Result<std::vector<InterfaceAddr>> interface_addrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return dorv::Error("the network interfaces could not be listed: " + std::system_category().message(errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    InterfaceAddr e;
    e.name = i->ifa_name ? i->ifa_name : "";
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      e.family = InterfaceAddr::Family::V4;
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      // The bytes stay in network order, first octet first; IPv4 fills the first 4 and leaves the
      // rest as they were.
      std::memcpy(e.ip.data(), &sin->sin_addr, 4);
      if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET) {
        e.has_netmask = true;
        std::memcpy(e.netmask.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
      }
    } else if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6) {
      e.family = InterfaceAddr::Family::V6;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::memcpy(e.ip.data(), &sin6->sin6_addr, 16);
      if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET6) {
        e.has_netmask = true;
        std::memcpy(e.netmask.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr, 16);
      }
    } else if (i->ifa_addr) {
      continue;  // link-layer entries: the interface appears again with its IP addresses
    }
    // An interface with no address at all also gets here, with just its name filled in.
    out.push_back(std::move(e));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace dorv::platform
