// Parsing and building of the IP, UDP and ICMP packets that the stack handles itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dorv_net::stack::packet {

struct IpAddr {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  bool operator==(const IpAddr&) const = default;
};

struct IpPacket {
  IpAddr source;
  IpAddr destination;
  std::uint8_t protocol = 0;  // IPv6: the first next-header value
  std::span<const std::uint8_t> payload;
};

// An IPv4 or IPv6 packet whose header and lengths check out (IPv4 header checksum included; a
// fragment is refused); none otherwise.
std::optional<IpPacket> parse_ip(std::span<const std::uint8_t> packet);

struct UdpDatagram {
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  std::span<const std::uint8_t> payload;
};
// The UDP datagram of a parsed packet, its length and checksum checked.
std::optional<UdpDatagram> parse_udp(const IpPacket& ip);

// Internet checksum (RFC 1071) over `data`, starting from `sum`.
std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t sum = 0);

// An IP packet (TTL / hop limit 64) around `payload`; for TCP (6), UDP (17) and ICMPv6 (58) the transport
// checksum at `checksum_at` in the payload is filled in over the pseudo-header.
std::vector<std::uint8_t> build_ip(const IpAddr& source, const IpAddr& destination, std::uint8_t protocol,
                                   std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> build_udp(const IpAddr& source, std::uint16_t source_port, const IpAddr& destination,
                                    std::uint16_t destination_port, std::span<const std::uint8_t> payload);

}  // namespace dorv_net::stack::packet
