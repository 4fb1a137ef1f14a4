#include "api/port_maps.hpp"

#include <map>

#include "dorv/protocol/control/services.hpp"

namespace dorv_cli::api {

namespace pc = dorv_protocol::control;

std::vector<EffectiveService> effective_services(
    const std::vector<pc::ServiceInfo>& services,
    const std::vector<pc::ServicePolicyEntry>& policy) {
  // Declared services by name; the later of two with one name is the one kept.
  std::map<std::string, const pc::ServiceInfo*> declared;
  for (const auto& s : services) declared[s.name] = &s;

  // The enabled names, each with where its type and port come from (null: the declared
  // service). std::map keeps them in byte order of the name.
  struct Offered {
    std::string service_type;
    std::uint16_t port;
  };
  std::map<std::string, std::optional<Offered>> enabled;
  for (const auto& s : services)
    if (s.enabled) enabled[s.name] = std::nullopt;

  for (const auto& entry : policy) {
    if (declared.count(entry.name)) {
      // Switching off is keyed on the name, so a disabled entry also covers an earlier enabled
      // duplicate of a declared name, not only the declaration that was kept.
      if (!entry.enabled) enabled.erase(entry.name);
      continue;
    }
    if (!entry.enabled) continue;
    const auto port = pc::local_service_port(entry);
    if (!port) continue;
    enabled[entry.name] = Offered{entry.service_type, *port};
  }

  std::vector<EffectiveService> out;
  out.reserve(enabled.size());
  for (const auto& [name, offered] : enabled) {
    if (auto it = declared.find(name); it != declared.end()) {
      out.push_back({name, it->second->service_type, it->second->port});
    } else {
      out.push_back({name, offered->service_type, offered->port});
    }
  }
  return out;
}

ServicePortMaps service_port_maps(const std::vector<pc::ServiceInfo>& services,
                                  const std::vector<pc::ServicePolicyEntry>& policy) {
  const auto effective = effective_services(services, policy);
  ServicePortMaps maps;
  for (const auto& s : effective)
    if (!pc::is_udp_service_type(s.service_type)) maps.tcp.emplace(s.port, s.name);
  if (services.empty() && policy.empty()) {
    for (const auto& d : pc::kDefaultServicePorts) maps.tcp.emplace(d.port, std::string(d.type));
  }
  for (const auto& s : effective)
    if (pc::is_udp_service_type(s.service_type)) maps.udp.emplace(s.port, s.name);
  return maps;
}

}  // namespace dorv_cli::api
