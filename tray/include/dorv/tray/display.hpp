// How a device and its services read and behave in the tray's menu and its Find device page:
// the service list offered for a device, the targets and texts of its open and copy actions, and
// the detail and age texts. Pure functions: no state, no input or output, no failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/messages.hpp"

namespace dorv_cli::display {

using ServiceInfo = dorv_protocol::control::ServiceInfo;
using ServicePolicyEntry = dorv_protocol::control::ServicePolicyEntry;

// A service the tray offers for a device: at most one per port.
struct OfferedService {
  std::string name;
  std::string kind;
  uint16_t port = 0;
  bool operator==(const OfferedService&) const = default;
};

// The catalog and the policy reduced to the offered services, ordered by port.
std::vector<OfferedService> offered_services(const std::vector<ServiceInfo>& catalog,
                                             const std::vector<ServicePolicyEntry>& policy);

// The device-side addresses a policy-only service may point at: loopback and private ranges.
bool is_local_service_host(std::string_view host);

struct ServiceEndpoint {
  std::optional<std::string> open;  // the target handed to the URL handler
  std::string copy;                 // what a copy action puts on the clipboard
  bool operator==(const ServiceEndpoint&) const = default;
};

// The caller passes a host made of DNS labels only (see is_dns_label), so the texts below can be
// neither a different URL nor a different command than the one intended.
ServiceEndpoint service_endpoint(std::string_view kind, std::string_view host, uint16_t port);

// Separator between an action's label and its service: two spaces, U+00B7, two spaces.
inline constexpr std::string_view kLabelSeparator = "  \u00b7  ";

std::string open_label(std::string_view kind, std::string_view service_name, uint16_t port);

// "Linux · seen 5m ago", "Windows · agent 1.4.2"; none when there is nothing to say.
std::optional<std::string> device_detail(const std::optional<std::string>& platform,
                                         const std::optional<std::string>& agent_version, bool online,
                                         std::optional<int64_t> last_seen, int64_t now);

// "just now", "5m ago", "3h ago", "2d ago", "4mo ago", "1y ago". Both times are milliseconds since
// the Unix epoch; the difference saturates instead of overflowing on extreme relay values.
std::string relative_time(int64_t then, int64_t now);

// "*.{domain}", "1 session · *.{domain}", "{n} sessions · *.{domain}".
std::string session_summary(uint64_t sessions, std::string_view domain);

// A single DNS label: 1 to 63 letters, digits and hyphens, neither first nor last a hyphen.
bool is_dns_label(std::string_view s);
// One or more DNS labels joined by dots, at most 253 characters.
bool is_dns_name(std::string_view s);

}  // namespace dorv_cli::display
