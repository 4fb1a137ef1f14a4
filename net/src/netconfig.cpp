#include "dorv/net/netconfig.hpp"

#include <initializer_list>

#include "dorv/common/text.hpp"

namespace dorv_net::config {

namespace {

// White space (the Unicode kind) around the whole text. Text that is not UTF-8 keeps every byte
// and fails as an address or a prefix below.
std::string_view trim(std::string_view s) {
  return dorv::text::is_valid_utf8(s) ? dorv::text::trim_unicode(s) : s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Four decimal octets separated by "."; no signs, no leading zeros, nothing around them.
std::optional<Ipv4> parse_dotted_quad(std::string_view s) {
  Ipv4::bytes_type bytes{};
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    // Takes up to four digits, one more than is valid, so that 1234 fails the length check below;
    // the bound also keeps value from overflowing.
    size_t n = 0;
    unsigned value = 0;
    while (n < s.size() && is_digit(s[n]) && n < 4) value = value * 10 + unsigned(s[n++] - '0');
    // A lone 0 passes, while 01 fails on its leading zero and 256 on its value.
    if (n == 0 || n > 3 || value > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return Ipv4(bytes);
}

// An unsigned decimal that fits in 8 bits, with one optional leading "+".
std::optional<std::uint8_t> parse_u8(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    // Checked after each digit, so value never exceeds 2559 and a long run of digits cannot
    // overflow. Leading zeros are accepted here: 015 gives 15.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The pieces of a message joined in order (appending keeps GCC 12's -Wrestrict false positive on
// `"literal" + std::string` away).
std::string join(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (std::string_view p : pieces) out += p;
  return out;
}

Ipv4 plus(Ipv4 a, std::uint32_t n) { return Ipv4(a.to_uint() + n); }

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 15 shifts
// by 17 and gives 0xfffe0000.
std::uint32_t mask_of(std::uint8_t prefix) { return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

}  // namespace

Ipv4 NetConfig::broadcast_addr() const { return Ipv4(network.to_uint() | ~mask_of(prefix)); }

dorv::Result<Range> parse_range(std::string_view text) {
  std::string_view t = trim(text);
  size_t slash = t.find('/');
  if (slash == std::string_view::npos)
    return dorv::Error(join({"`", text, "`: expected a.b.c.d/prefix"}));
  std::string_view addr_part = t.substr(0, slash);
  std::string_view prefix_part = t.substr(slash + 1);
  auto addr = parse_dotted_quad(addr_part);
  if (!addr) return dorv::Error(join({"`", addr_part, "`: not an IPv4 address"}));
  auto prefix = parse_u8(prefix_part);
  if (!prefix) return dorv::Error(join({"`", prefix_part, "`: not a prefix length"}));
  // Values 33 to 255 get through parse_u8 and are refused here; 256 already failed above as no
  // prefix length.
  if (*prefix > 32) return dorv::Error(join({"/", std::to_string(*prefix), ": prefix length over 32"}));
  return Range{*addr, *prefix};
}

dorv::Result<NetConfig> new_config(Ipv4 network, std::uint8_t prefix) {
  if (prefix < 8 || prefix > 22)
    return dorv::Error(join({"/", std::to_string(prefix), ": use /8 to /22 (at least 1024 addresses)"}));
  if ((network.to_uint() & ~mask_of(prefix)) != 0)
    return dorv::Error(network.to_string() + "/" + std::to_string(prefix) +
                       " is not a network address (host bits set)");
  NetConfig cfg;
  cfg.domain = std::string(kDefaultDeviceDomain);
  cfg.network = network;
  cfg.prefix = prefix;
  cfg.interface_addr = plus(network, 1);
  cfg.dns_addr = plus(network, 53);
  cfg.first_device_addr = plus(network, 257);
  cfg.mtu = 1500;
  cfg.ipv6 = false;
  return cfg;
}

NetConfig default_config() {
  auto cfg = new_config(Ipv4({198, 18, 0, 0}), 15);
  // Taking the value unchecked relies on these constants passing both checks in new_config; keep
  // that true when changing them.
  return std::move(cfg).value();
}

bool is_reserved(const NetConfig& cfg, Ipv4 addr) {
  return addr == cfg.network || addr == cfg.interface_addr || addr == cfg.dns_addr || addr == cfg.broadcast_addr();
}

std::optional<Ipv4> v6_in_range(const NetConfig& cfg, const Ipv6& addr) {
  if (!cfg.ipv6) return std::nullopt;
  auto b = addr.to_bytes();
  for (int i = 0; i < 8; ++i)
    if (b[i] != kV6Prefix[i]) return std::nullopt;
  for (int i = 8; i < 12; ++i)
    if (b[i] != 0) return std::nullopt;
  // The low 32 bits are the IPv4 address: fd64:6f72:7600::c612:101 gives 198.18.1.1. Reserved
  // addresses of the block are returned too; is_reserved is a separate test.
  Ipv4 v4(Ipv4::bytes_type{b[12], b[13], b[14], b[15]});
  std::uint32_t mask = mask_of(cfg.prefix);
  if ((v4.to_uint() & mask) != (cfg.network.to_uint() & mask)) return std::nullopt;
  return v4;
}

Ipv6 v6_device_addr(Ipv4 addr) {
  Ipv6::bytes_type b{};
  for (int i = 0; i < 16; ++i) b[i] = kV6Prefix[i];
  auto v4 = addr.to_bytes();
  for (int i = 0; i < 4; ++i) b[12 + i] = v4[i];
  return Ipv6(b);
}

Ipv6 v6_interface_addr() {
  Ipv6::bytes_type b{};
  for (int i = 0; i < 16; ++i) b[i] = kV6Prefix[i];
  b[15] = 1;
  return Ipv6(b);
}

}  // namespace dorv_net::config

namespace dorv_net {

std::string trim_dots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace dorv_net
