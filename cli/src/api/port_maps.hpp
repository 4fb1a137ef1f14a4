// A device's TCP and UDP port maps: which device service each port of its virtual address
// stands for, built from the services the device declares and the organisation's policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dorv/protocol/control/messages.hpp"

namespace dorv_cli::api {

struct EffectiveService {
  std::string name;
  std::string service_type;
  std::uint16_t port = 0;
  friend bool operator==(const EffectiveService&, const EffectiveService&) = default;
};

using PortMap = std::unordered_map<std::uint16_t, std::string>;

struct ServicePortMaps {
  PortMap tcp;
  PortMap udp;
};

// Each enabled name once, sorted by name (byte order). A policy entry can switch a declared
// service off but never on, and never changes its type or port; an enabled entry for a name the
// device does not declare adds it when it offers a local port.
std::vector<EffectiveService> effective_services(
    const std::vector<dorv_protocol::control::ServiceInfo>& services,
    const std::vector<dorv_protocol::control::ServicePolicyEntry>& policy);

// The TCP and UDP maps from port to service name; on a shared port the first name in name
// order wins. With no services and no policy at all, the TCP map holds the built-in defaults.
ServicePortMaps service_port_maps(
    const std::vector<dorv_protocol::control::ServiceInfo>& services,
    const std::vector<dorv_protocol::control::ServicePolicyEntry>& policy);

}  // namespace dorv_cli::api
