// Links, addresses and routes through rtnetlink: what bringing up an adapter needs. Every failure
// carries the kernel's errno as the operating system words it ("File exists (os error 17)").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv::platform {

// An IPv4 address in the first four bytes, or an IPv6 address.
struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};
  static IpAddr v4_of(std::array<std::uint8_t, 4> b);
  static IpAddr v6_of(std::array<std::uint8_t, 16> b) { return IpAddr{true, b}; }
  std::string to_string() const;
  bool operator==(const IpAddr&) const = default;
};

// The interface index of a link by name.
dorv::Result<std::uint32_t> link_index(const std::string& name);
dorv::Result<void> set_link_mtu(std::uint32_t index, std::uint32_t mtu);
dorv::Result<void> set_link_up(std::uint32_t index);
dorv::Result<void> add_address(std::uint32_t index, const IpAddr& addr, std::uint8_t prefix);

struct Route {
  IpAddr destination;
  std::uint8_t prefix = 0;
  std::optional<IpAddr> gateway;
  std::optional<std::uint32_t> interface_index;
  std::optional<std::uint32_t> metric;
};

// One open rtnetlink socket for listing, adding and deleting routes in the main table.
class RouteTable {
 public:
  static dorv::Result<RouteTable> open();
  RouteTable(RouteTable&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RouteTable& operator=(RouteTable&&) = delete;
  ~RouteTable();

  // Every IPv4 and IPv6 unicast route of the main table, in the kernel's order.
  dorv::Result<std::vector<Route>> list();
  dorv::Result<void> add(const Route& route);
  dorv::Result<void> remove(const Route& route);

 private:
  explicit RouteTable(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace dorv::platform
