/*
 * Works out which services a device offers by merging its catalog with the policy entries. For a
 * name the catalog holds, the policy can only switch it off; for other names it can add a service,
 * with conditions on host and port. The merged names are put in order, cut down to one per port
 * and returned by ascending port. When both inputs are empty, the built-in table is offered
 * instead.
 */
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "dorv/tray/display.hpp"

namespace dorv_cli::display {

namespace {

struct BuiltIn {
  std::string_view kind;
  uint16_t port;
};
// Used twice: for the port of a policy entry that states none, and as the whole offer when there
// is neither catalog nor policy.
constexpr BuiltIn kBuiltIns[] = {{"ssh", 22},   {"rdp", 3389},      {"vnc", 5900},  {"http", 80},
                                 {"https", 443}, {"postgres", 5432}, {"redis", 6379}};

std::optional<uint16_t> default_port(std::string_view kind) {
  for (const auto& b : kBuiltIns)
    if (b.kind == kind) return b.port;
  return std::nullopt;
}

// Parses a canonical dotted quad ("10.0.0.1", no leading zeros, no spaces).
std::optional<std::array<unsigned, 4>> parse_quad(std::string_view s) {
  std::array<unsigned, 4> o{};
  size_t i = 0;
  for (int k = 0; k < 4; ++k) {
    if (k > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    // Reading stops after three digits, so v stays at or below 999 and cannot overflow. A fourth
    // digit then fails the check for a dot or the end, "256" fails the limit and "01" the leading
    // zero rule.
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    o[static_cast<size_t>(k)] = v;
  }
  if (i != s.size()) return std::nullopt;
  return o;
}

}  // namespace

// Takes addresses only: a name such as localhost is no dotted quad and is refused, and of IPv6
// only the exact text "::1" passes.
bool is_local_service_host(std::string_view host) {
  if (host == "::1") return true;
  auto q = parse_quad(host);
  if (!q) return false;
  auto [a, b, c, d] = *q;
  (void)c;
  (void)d;
  if (a == 127) return true;
  // This address lies inside the 100.64 to 100.127 range accepted below, so it has to be refused
  // first.
  if (host == "100.100.100.200") return false;
  return a == 10 || (a == 100 && b >= 64 && b <= 127) || (a == 172 && b >= 16 && b <= 31) ||
         (a == 192 && b == 168);
}

std::vector<OfferedService> offered_services(const std::vector<ServiceInfo>& catalog,
                                             const std::vector<ServicePolicyEntry>& policy) {
  std::map<std::string, const ServiceInfo*> index;
  for (const auto& s : catalog) index[s.name] = &s;
  std::set<std::string> enabled;
  for (const auto& s : catalog)
    if (s.enabled) enabled.insert(s.name);

  struct PolicyOnly {
    std::string kind;
    uint16_t port;
  };
  std::map<std::string, PolicyOnly> policy_only;
  for (const auto& p : policy) {
    if (auto it = index.find(p.name); it != index.end()) {
      // An enabled policy entry does not bring back a name the catalog has disabled, and its port
      // is not used.
      if (it->second->enabled && !p.enabled) enabled.erase(p.name);
      continue;
    }
    if (!p.enabled) continue;
    uint16_t port = 0;
    if (p.port) {
      if (*p.port == 0) continue;
      if (!is_local_service_host(p.host ? *p.host : std::string("127.0.0.1"))) continue;
      port = *p.port;
    } else {
      // Without a stated port the type decides: redis gives 6379, and a type outside the table
      // drops the entry.
      auto d = default_port(p.service_type);
      if (!d) continue;
      port = *d;
    }
    enabled.insert(p.name);
    policy_only[p.name] = PolicyOnly{p.service_type, port};
  }

  struct Candidate {
    bool from_catalog;
    std::string name;
    std::string kind;
    uint16_t port;
  };
  std::vector<Candidate> candidates;
  for (const auto& name : enabled) {
    if (auto it = index.find(name); it != index.end())
      candidates.push_back({true, name, it->second->service_type, it->second->port});
    else if (auto po = policy_only.find(name); po != policy_only.end())
      candidates.push_back({false, name, po->second.kind, po->second.port});
  }
  // std::set already orders names bytewise; the stable sort puts catalog names first.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& x, const Candidate& y) { return x.from_catalog && !y.from_catalog; });

  std::map<uint16_t, std::string> kept;  // port -> name
  for (const auto& c : candidates) {
    // Skipped before emplace, so that a udp service cannot claim a port. As emplace leaves an
    // existing key alone, the first candidate on a port wins: catalog before policy, then the
    // lower name.
    if (c.kind == "udp") continue;
    kept.emplace(c.port, c.name);
  }
  if (catalog.empty() && policy.empty())
    for (const auto& b : kBuiltIns) kept.emplace(b.port, std::string(b.kind));

  // Names from the built-in table are in neither list; for them the name is itself the kind.
  auto kind_of = [&](const std::string& name) -> std::string {
    for (const auto& s : catalog)
      if (s.name == name) return s.service_type;
    for (const auto& p : policy)
      if (p.name == name) return p.service_type;
    return name;
  };
  std::vector<OfferedService> out;
  out.reserve(kept.size());
  for (const auto& [port, name] : kept) out.push_back({name, kind_of(name), port});
  return out;
}

}  // namespace dorv_cli::display
