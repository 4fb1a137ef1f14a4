/*
 * Finds the addresses this host can offer as direct candidates and describes the network it sits
 * on. The outbound IPv4 address comes from a connected but silent UDP socket, the others from the
 * platform's interface list. Pure selection functions filter, order and cap those inputs, while
 * thin wrappers fetch the inputs and pass them on. The classification helpers are shared: the IPv6
 * tests serve the selection, the environment summary and the address ranking alike. The probe
 * target is the one piece of shared state and is guarded by a mutex.
 */
#include "dorv/turn/local_addrs.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>

namespace dorv_turn {

namespace asio = boost::asio;
using dorv::platform::InterfaceAddr;

namespace {
// A public resolver's address; only ever a connect target, so no datagram reaches it.
std::mutex g_probe_mu;
SocketAddr g_probe_addr(asio::ip::make_address_v4("9.9.9.9"), 53);
}  // namespace

SocketAddr local_probe_addr() {
  std::lock_guard lk(g_probe_mu);
  return g_probe_addr;
}

void set_local_probe_addr(SocketAddr addr) {
  std::lock_guard lk(g_probe_mu);
  g_probe_addr = addr;
}

// Lets the kernel choose the source address: after a UDP connect, the local endpoint holds the
// address the route would use. Any failing step, such as having no IPv4 route, gives nullopt.
asio::awaitable<std::optional<IpAddr>> probe_local_addr() {
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  // Each step is skipped once ec is set, since a later call would overwrite the earlier error.
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
  if (!ec) s.connect(local_probe_addr(), ec);  // fixes the route and the source; sends nothing
  if (ec) co_return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec) co_return std::nullopt;
  co_return local.address();
}

// Anything not V4 is read as 16 bytes of IPv6, so callers must drop entries of family None first.
IpAddr to_ip(const InterfaceAddr& e) {
  if (e.family == InterfaceAddr::Family::V4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(e.ip.begin(), 4, b.begin());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::copy_n(e.ip.begin(), 16, b.begin());
  return asio::ip::address_v6(b);
}

bool ip_in_list(const IpAddr& ip, const std::vector<IpAddr>& list) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

// The outbound address goes in first and unfiltered, so it survives the cap below, and the
// duplicate test keeps its own interface entry from listing it twice.
std::vector<IpAddr> select_ipv4_addrs(const std::optional<IpAddr>& outbound, const std::vector<InterfaceAddr>& ifaces) {
  std::vector<IpAddr> out;
  if (outbound) out.push_back(*outbound);
  for (const auto& e : ifaces) {
    if (e.family != InterfaceAddr::Family::V4) continue;
    const auto& b = e.ip;
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    if (unspecified || b[0] == 127 || (b[0] == 169 && b[1] == 254)) continue;
    IpAddr ip = to_ip(e);
    if (!ip_in_list(ip, out)) out.push_back(ip);
  }
  if (out.size() > kMaxIpv4Addrs) out.resize(kMaxIpv4Addrs);
  return out;
}

asio::awaitable<std::vector<IpAddr>> local_ipv4_addrs() {
  auto outbound = co_await probe_local_addr();
  auto ifaces = dorv::platform::interface_addrs();
  // If the interface list cannot be read, the outbound address alone is still offered.
  co_return select_ipv4_addrs(outbound, ifaces ? *ifaces : std::vector<InterfaceAddr>{});
}

namespace {
unsigned first16(const IpAddr& ip) {
  auto b = ip.to_v6().to_bytes();
  return (unsigned(b[0]) << 8) | b[1];
}
}  // namespace

// Tests for 2000::/3: 0x2001 & 0xE000 is 0x2000 and passes, while link-local 0xFE80 gives 0xE000.
// The is_v6 test must stay first, because to_v6 throws on an IPv4 address.
bool is_global_v6(const IpAddr& ip) { return ip.is_v6() && (first16(ip) & 0xE000) == 0x2000; }
// Tests for fc00::/7: 0xFD12 & 0xFE00 is 0xFC00, so both fc and fd prefixes pass.
bool is_unique_local_v6(const IpAddr& ip) { return ip.is_v6() && (first16(ip) & 0xFE00) == 0xFC00; }

std::vector<IpAddr> select_ipv6_addrs(const std::vector<InterfaceAddr>& ifaces) {
  std::vector<IpAddr> global, local;
  for (const auto& e : ifaces) {
    if (e.family != InterfaceAddr::Family::V6) continue;
    IpAddr ip = to_ip(e);
    if (is_global_v6(ip)) {
      if (!ip_in_list(ip, global)) global.push_back(ip);
    } else if (is_unique_local_v6(ip)) {
      if (!ip_in_list(ip, local)) local.push_back(ip);
    }
  }
  // Global addresses go ahead of unique-local ones, so the cap drops unique-local ones first.
  global.insert(global.end(), local.begin(), local.end());
  if (global.size() > kMaxIpv6Addrs) global.resize(kMaxIpv6Addrs);
  return global;
}

std::vector<IpAddr> local_ipv6_addrs() {
  auto ifaces = dorv::platform::interface_addrs();
  if (!ifaces) return {};
  return select_ipv6_addrs(*ifaces);
}

NetKind iface_net_kind(std::string_view name) {
  return name.starts_with("utun") || name.starts_with("wg") ? NetKind::Vpn : NetKind::Unknown;
}

int ip_class(const IpAddr& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168)) return 5;
    if (b[0] == 100 && (b[1] & 0xC0) == 64) return 3;
    bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    if (b[0] == 127 || unspecified || (b[0] == 169 && b[1] == 254)) return 1;
    return 2;
  }
  if (is_unique_local_v6(ip)) return 5;
  if (is_global_v6(ip)) return 4;
  return 1;
}

// One global IPv6 address on any interface is enough for V6Reach::Addr. The network kind comes
// from the first entry that carries the outbound address; with no outbound address or no match it
// keeps its default.
IfaceEnv iface_env(const std::optional<IpAddr>& outbound, const dorv::Result<std::vector<InterfaceAddr>>& ifaces) {
  IfaceEnv env;
  if (!ifaces) return env;
  bool net_found = false;
  for (const auto& e : *ifaces) {
    if (e.family == InterfaceAddr::Family::None) continue;
    IpAddr ip = to_ip(e);
    if (is_global_v6(ip)) env.v6 = V6Reach::Addr;
    if (!net_found && outbound && ip == *outbound) {
      env.net = iface_net_kind(e.name);
      net_found = true;
    }
  }
  return env;
}

asio::awaitable<IfaceEnv> local_iface_env() {
  auto outbound = co_await probe_local_addr();
  co_return iface_env(outbound, dorv::platform::interface_addrs());
}

}  // namespace dorv_turn
