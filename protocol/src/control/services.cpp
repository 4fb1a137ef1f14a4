/*
 * Checks service names and decides at which port, if any, a service counts as local.
 * local_service_port leaves at the first rule that settles the answer: without a port the type
 * alone decides, through default_service_port, and otherwise the host does. Hosts are compared as
 * text and not resolved, so "localhost" with a port gives nothing.
 */
#include "dorv/protocol/control/services.hpp"

#include "dorv/protocol/control/messages.hpp"

namespace dorv_protocol::control {

std::optional<std::string> parse_service_name(std::string_view name) {
  // Must come first, because the loop below would accept an empty name unchanged.
  if (name.empty()) return std::string("ssh");
  // Only ASCII bytes are allowed, so any byte sequence that is not UTF-8 fails below as well.
  if (name.size() > 32) return std::nullopt;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  return std::string(name);
}

std::string invalid_service_name_message(std::string_view name) {
  return "invalid service name '" + std::string(name) + "' (use ^[a-z0-9_-]+$, max 32 chars)";
}

std::optional<std::uint16_t> default_service_port(std::string_view service_type) {
  for (const auto& entry : kDefaultServicePorts)
    if (entry.type == service_type) return entry.port;
  return std::nullopt;
}

bool is_udp_service_type(std::string_view service_type) { return service_type == "udp"; }

std::optional<std::array<std::uint8_t, 4>> parse_canonical_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    unsigned value = 0;
    // Stopping after three digits keeps value at 999 or less. In "1234.0.0.1" the fourth digit
    // then stands where a dot is required, and the text is refused.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const size_t digits = pos - start;
    // "0" passes, but "01" and "256" do not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(value);
  }
  // Refuses leftovers such as the last dot of "10.0.0.1.".
  if (pos != text.size()) return std::nullopt;
  return out;
}

bool octet_in_range(std::uint8_t octet, std::uint8_t lower, std::uint8_t upper) {
  return octet >= lower && octet <= upper;
}

std::optional<std::uint16_t> local_service_port(std::string_view service_type,
                                                const std::optional<std::string>& host,
                                                std::optional<std::uint16_t> port) {
  // The host is not looked at here: "ssh" without a port gives 22 whatever the host.
  if (!port) return default_service_port(service_type);
  if (*port == 0) return std::nullopt;
  const std::string_view target = host ? std::string_view(*host) : std::string_view("127.0.0.1");
  if (target == "::1") return port;
  const auto ip = parse_canonical_ipv4(target);
  if (ip && (*ip)[0] == 127) return port;
  // A well-known cloud metadata address inside 100.64.0.0/10 is never a local service.
  if (target == "100.100.100.200") return std::nullopt;
  if (!ip) return std::nullopt;
  const auto [a, b, c, d] = *ip;
  (void)c;
  (void)d;
  if (a == 10) return port;
  // A /10 fixes the top two bits of the second octet, hence 64 to 127.
  if (a == 100 && octet_in_range(b, 64, 127)) return port;
  if (a == 192 && b == 168) return port;
  if (a == 172 && octet_in_range(b, 16, 31)) return port;
  return std::nullopt;
}

std::optional<std::uint16_t> local_service_port(const ServicePolicyEntry& entry) {
  return local_service_port(entry.service_type, entry.host, entry.port);
}

}  // namespace dorv_protocol::control
