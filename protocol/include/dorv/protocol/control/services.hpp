// The rules shared by everything that names or reaches a device service: acceptable service
// names, the well-known ports of the built-in service types, the datagram type, and the port at
// which a policy entry's service is reached when its target is local to the device.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorv_protocol::control {

struct ServicePolicyEntry;

struct ServiceTypePort {
  std::string_view type;
  std::uint16_t port;
};

// The built-in service types and their default ports, in this order.
inline constexpr std::array<ServiceTypePort, 7> kDefaultServicePorts{{
    {"ssh", 22},
    {"rdp", 3389},
    {"vnc", 5900},
    {"http", 80},
    {"https", 443},
    {"postgres", 5432},
    {"redis", 6379},
}};

// 1 to 32 bytes of a-z, 0-9, "_" and "-"; the empty name stands for "ssh". Nothing else is
// accepted (no trimming, no case folding).
std::optional<std::string> parse_service_name(std::string_view name);

// The text callers show for a name that parse_service_name refused.
std::string invalid_service_name_message(std::string_view name);

std::optional<std::uint16_t> default_service_port(std::string_view service_type);

// True exactly for "udp".
bool is_udp_service_type(std::string_view service_type);

// Four octets, only for canonical dotted-decimal text (no sign, no leading zero, nothing else).
std::optional<std::array<std::uint8_t, 4>> parse_canonical_ipv4(std::string_view text);

// Inclusive range test on one octet.
bool octet_in_range(std::uint8_t octet, std::uint8_t lower, std::uint8_t upper);

// The port at which a service of this type, host and port is reached: the type's default port
// when no port is given; the port when the host (absent: "127.0.0.1") is "::1" or a canonical
// IPv4 address on loopback or a private range (10/8, 172.16/12, 192.168/16, 100.64/10, except
// 100.100.100.200); otherwise nothing. Port 0 gives nothing.
std::optional<std::uint16_t> local_service_port(std::string_view service_type,
                                                const std::optional<std::string>& host,
                                                std::optional<std::uint16_t> port);
// The same rule over a policy entry's type, host and port (its name and enabled flag are not
// read; callers that want enabled entries filter first).
std::optional<std::uint16_t> local_service_port(const ServicePolicyEntry& entry);

}  // namespace dorv_protocol::control
