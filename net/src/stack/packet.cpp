/*
 * Takes IP packets and UDP datagrams apart and builds new ones, checksums included. parse_ip
 * checks the IP header and hands parse_udp a view of the payload, while build_udp puts a UDP
 * header before its data and leaves the IP header and both checksums to build_ip. Parsed results
 * are spans into the caller's bytes, so those must outlive them; built packets own their memory.
 */
#include "stack/packet.hpp"

#include <algorithm>
#include <cstring>

namespace dorv_net::stack::packet {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Returns the running sum unfolded so that several parts can be chained. An odd last byte counts
// as the high half of a word, so only the final part may have an odd length.
std::uint32_t sum_of(std::span<const std::uint8_t> data, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += be16(data.data() + i);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i]) << 8;
  return sum;
}

// Carries are added back until none is left, which can take two rounds: 0x2fffe becomes 0x10000,
// then 1, and the result is 0xfffe.
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Both addresses must be of the same family, as s alone decides how many bytes are summed.
std::uint32_t pseudo_sum(const IpAddr& s, const IpAddr& d, std::uint8_t protocol, std::size_t length) {
  std::size_t n = s.v6 ? 16 : 4;
  std::uint32_t sum = sum_of({s.bytes.data(), n}, 0);
  sum = sum_of({d.bytes.data(), n}, sum);
  sum += protocol;
  sum += static_cast<std::uint32_t>(length & 0xffff) + static_cast<std::uint32_t>(length >> 16);
  return sum;
}

}  // namespace

std::uint16_t checksum(std::span<const std::uint8_t> data, std::uint32_t sum) { return fold(sum_of(data, sum)); }

std::optional<IpPacket> parse_ip(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  IpPacket out;
  int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return std::nullopt;
    std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    std::size_t total = be16(&p[2]);
    if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
    // A header summed together with its own correct checksum gives 0.
    if (checksum(p.first(ihl)) != 0) return std::nullopt;
    std::uint16_t frag = be16(&p[6]);
    // The mask leaves out the don't-fragment bit (0x4000), so packets with that set pass.
    if ((frag & 0x3fff) != 0) return std::nullopt;  // more fragments, or an offset
    out.protocol = p[9];
    std::memcpy(out.source.bytes.data(), &p[12], 4);
    std::memcpy(out.destination.bytes.data(), &p[16], 4);
    // Cut by the header's total length, so padding behind the packet does not reach the payload.
    out.payload = p.subspan(ihl, total - ihl);
    return out;
  }
  if (version == 6) {
    if (p.size() < 40) return std::nullopt;
    std::size_t len = be16(&p[4]);
    if (40 + len > p.size()) return std::nullopt;
    out.source.v6 = out.destination.v6 = true;
    out.protocol = p[6];
    std::memcpy(out.source.bytes.data(), &p[8], 16);
    std::memcpy(out.destination.bytes.data(), &p[24], 16);
    out.payload = p.subspan(40, len);
    return out;
  }
  return std::nullopt;
}

std::optional<UdpDatagram> parse_udp(const IpPacket& ip) {
  auto p = ip.payload;
  if (ip.protocol != 17 || p.size() < 8) return std::nullopt;
  std::size_t len = be16(&p[4]);
  if (len < 8 || len > p.size()) return std::nullopt;
  std::uint16_t sum = be16(&p[6]);
  auto body = p.first(len);
  // Over IPv4 a zero field means that the sender computed no checksum.
  if (sum != 0 || ip.source.v6) {  // IPv6 requires the checksum
    if (sum == 0 || checksum(body, pseudo_sum(ip.source, ip.destination, 17, len)) != 0) return std::nullopt;
  }
  return UdpDatagram{be16(&p[0]), be16(&p[2]), body.subspan(8)};
}

std::vector<std::uint8_t> build_ip(const IpAddr& s, const IpAddr& d, std::uint8_t protocol,
                                   std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  // Other protocols keep their payload unchanged, so an IPv4 ICMP message must already carry its
  // checksum.
  std::size_t checksum_at = protocol == 17 ? 6 : protocol == 6 ? 16 : protocol == 58 ? 2 : SIZE_MAX;
  if (!s.v6) {
    out.resize(20 + payload.size());
    out[0] = 0x45;
    // The field has 16 bits, so the caller must keep the whole packet within 65535 bytes.
    put16(&out[2], static_cast<std::uint16_t>(out.size()));
    put16(&out[6], 0x4000);  // don't fragment
    out[8] = 64;
    out[9] = protocol;
    std::memcpy(&out[12], s.bytes.data(), 4);
    std::memcpy(&out[16], d.bytes.data(), 4);
    // Comes last because it covers the fields above; its own two bytes are still zero from resize.
    put16(&out[10], checksum({out.data(), 20}));
  } else {
    out.resize(40 + payload.size());
    out[0] = 0x60;
    put16(&out[4], static_cast<std::uint16_t>(payload.size()));
    out[6] = protocol;
    out[7] = 64;
    std::memcpy(&out[8], s.bytes.data(), 16);
    std::memcpy(&out[24], d.bytes.data(), 16);
  }
  std::size_t head = s.v6 ? 40 : 20;
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(head));
  if (checksum_at != SIZE_MAX && checksum_at + 2 <= payload.size()) {
    std::uint8_t* t = out.data() + head;
    // The payload may carry an old value, which must not enter the sum.
    put16(t + checksum_at, 0);
    std::uint16_t c = checksum({t, payload.size()}, pseudo_sum(s, d, protocol, payload.size()));
    // Zero would read as "no checksum"; 0xffff is the same value in ones' complement.
    if (protocol == 17 && c == 0) c = 0xffff;
    put16(t + checksum_at, c);
  }
  return out;
}

std::vector<std::uint8_t> build_udp(const IpAddr& s, std::uint16_t sport, const IpAddr& d, std::uint16_t dport,
                                    std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> udp(8 + payload.size());
  put16(&udp[0], sport);
  put16(&udp[2], dport);
  put16(&udp[4], static_cast<std::uint16_t>(udp.size()));
  // The checksum at bytes 6 and 7 stays zero here and is filled in by build_ip.
  std::copy(payload.begin(), payload.end(), udp.begin() + 8);
  return build_ip(s, d, 17, udp);
}

}  // namespace dorv_net::stack::packet
