// The settings of one virtual network: the device domain, the IPv4 block devices get addresses
// from with the fixed addresses inside it, the MTU and the IPv6 switch. Plain data; every holder
// keeps its own copy.
#pragma once

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_net::config {

using Ipv4 = boost::asio::ip::address_v4;
using Ipv6 = boost::asio::ip::address_v6;

struct NetConfig {
  std::string domain;                                // devices are `<device>.<domain>`
  std::vector<boost::asio::ip::udp::endpoint> upstream;  // resolvers for names outside the domain
  Ipv4 network;                                      // first address of the block, host bits zero
  Ipv4 interface_addr;                               // network + 1
  Ipv4 dns_addr;                                     // network + 53
  Ipv4 first_device_addr;                            // network + 257
  std::uint16_t mtu = 1500;
  bool ipv6 = false;
  std::uint8_t prefix = 15;                          // 8 to 22

  // network + 2^(32 - prefix) - 1.
  Ipv4 broadcast_addr() const;

  bool operator==(const NetConfig&) const = default;
};

// A parsed range text: the network address and the prefix length (0 to 32).
struct Range {
  Ipv4 network;
  std::uint8_t prefix = 0;
};

// The unique-local IPv6 prefix fd64:6f72:7600::/64 that device and adapter addresses live in.
inline constexpr std::array<std::uint8_t, 16> kV6Prefix = {0xfd, 0x64, 0x6f, 0x72, 0x76, 0x00, 0, 0,
                                                           0,    0,    0,    0,    0,    0,    0, 0};
inline constexpr std::uint8_t kV6PrefixLen = 64;
inline constexpr std::string_view kDefaultRange = "198.18.0.0/15";

// The device domain: a device is reached as `<device>.<domain>`. Not under an HSTS-preloaded TLD,
// so browsers keep plain http to devices working.
inline constexpr std::string_view kDefaultDeviceDomain = "dorv.lan";

// "a.b.c.d/prefix" with white space around the whole text ignored. Errors (the message is the
// text alone): "`{}`: expected a.b.c.d/prefix", "`{}`: not an IPv4 address", "`{}`: not a prefix
// length", "/{}: prefix length over 32".
dorv::Result<Range> parse_range(std::string_view text);

// Settings for the block network/prefix. Errors: "/{}: use /8 to /22 (at least 1024 addresses)",
// "{}/{} is not a network address (host bits set)".
dorv::Result<NetConfig> new_config(Ipv4 network, std::uint8_t prefix);

// The built-in device domain and the block 198.18.0.0/15.
NetConfig default_config();

// The network, interface, DNS and broadcast addresses of the block.
bool is_reserved(const NetConfig& cfg, Ipv4 addr);

// The device address embedded in `addr` (prefix, 32 zero bits, IPv4 inside the block), or none;
// always none when IPv6 is off.
std::optional<Ipv4> v6_in_range(const NetConfig& cfg, const Ipv6& addr);

// A device's IPv6 address: the prefix with its IPv4 address in the low 32 bits.
Ipv6 v6_device_addr(Ipv4 addr);

// The adapter's IPv6 address fd64:6f72:7600::1 (prefix length 64).
Ipv6 v6_interface_addr();

}  // namespace dorv_net::config

namespace dorv_net {

// The text without any "." at either end (inner dots stay).
std::string trim_dots(std::string_view text);

}  // namespace dorv_net
