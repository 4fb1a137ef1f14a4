// This machine's own addresses as host candidates: the outbound IPv4 address, the usable IPv4 and
// IPv6 interface addresses, the kind of network an interface name stands for, and the address
// class that orders candidates.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/error.hpp"
#include "dorv/platform/interfaces.hpp"
#include "dorv/turn/datagram_conn.hpp"

namespace dorv_turn {

using IpAddr = boost::asio::ip::address;
using dorv_protocol::control::NetKind;
using dorv_protocol::control::V6Reach;

inline constexpr std::size_t kMaxIpv4Addrs = 6;
inline constexpr std::size_t kMaxIpv6Addrs = 4;

// The address the local-address probe connects a UDP socket to (nothing is ever sent to it). A
// setting; tests point it into their own network.
SocketAddr local_probe_addr();
void set_local_probe_addr(SocketAddr addr);

// The local IPv4 address the system picks for the route to the probe address, or nothing.
boost::asio::awaitable<std::optional<IpAddr>> probe_local_addr();

// The IPv4 host addresses: `outbound` first, then the interfaces' IPv4 addresses except 0.0.0.0,
// 127/8, 169.254/16 and repeats, at most 6.
std::vector<IpAddr> select_ipv4_addrs(const std::optional<IpAddr>& outbound,
                                      const std::vector<dorv::platform::InterfaceAddr>& ifaces);
boost::asio::awaitable<std::vector<IpAddr>> local_ipv4_addrs();

// Global IPv6 addresses (2000::/3) first, then unique-local ones (fc00::/7), without repeats, at
// most 4; the rest (link-local, loopback) never.
std::vector<IpAddr> select_ipv6_addrs(const std::vector<dorv::platform::InterfaceAddr>& ifaces);
std::vector<IpAddr> local_ipv6_addrs();

// "vpn" for names beginning with "utun" or "wg" (case-sensitive), else "unknown".
NetKind iface_net_kind(std::string_view name);
bool ip_in_list(const IpAddr& ip, const std::vector<IpAddr>& list);

bool is_global_v6(const IpAddr& ip);       // 2000::/3
bool is_unique_local_v6(const IpAddr& ip);  // fc00::/7
// 1 (worst) to 5 (best): private IPv4 and unique-local IPv6 5, global IPv6 4, 100.64/10 3, other
// public IPv4 2, loopback/unspecified/link-local IPv4 and every other IPv6 1.
int ip_class(const IpAddr& ip);

IpAddr to_ip(const dorv::platform::InterfaceAddr& entry);  // entry with an address only

// `v6`: "addr" when some interface address is global IPv6; `net`: the kind of the first interface
// holding `outbound`. A listing that failed gives "none" and "unknown".
struct IfaceEnv {
  V6Reach v6 = V6Reach::None;
  NetKind net = NetKind::Unknown;
};
IfaceEnv iface_env(const std::optional<IpAddr>& outbound,
                   const dorv::Result<std::vector<dorv::platform::InterfaceAddr>>& ifaces);
// The same from the live system.
boost::asio::awaitable<IfaceEnv> local_iface_env();

}  // namespace dorv_turn
