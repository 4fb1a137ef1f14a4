/*
 * Brings up the TUN adapter of the virtual network step by step and records in a guard what must
 * be undone. Control runs from opening the device through addresses, MTU and link state to the
 * routes, and last to the DNS settings in systemd-resolved, because each later step needs the link
 * that the earlier ones made. The guard moves to the caller together with the device; its flag
 * decides whether anything is taken back from resolved. A separate check compares the kernel's
 * routes with the wanted block and belongs before the bring-up, whose own route would match that
 * block.
 */
#include "net/tun_setup.hpp"

#include <atomic>

#include "dorv/common/log.hpp"
#include "dorv/platform/resolved.hpp"
#include "dorv/platform/tun.hpp"

namespace dorv_net::tun {
namespace {

using dorv::platform::IpAddr;
using dorv::platform::Route;

IpAddr v4(const dorv_net::config::Ipv4& a) { return IpAddr::v4_of(a.to_bytes()); }
IpAddr v6_prefix() { return IpAddr::v6_of(dorv_net::config::kV6Prefix); }

// Both add and remove build their route here from the guard, so teardown names the same
// destination, prefix and interface that create_tun installed.
Route block_route(const DnsGuard& g) {
  return Route{.destination = v4(g.network), .prefix = g.prefix, .interface_index = g.interface_index};
}
Route v6_route(const DnsGuard& g) {
  return Route{.destination = v6_prefix(), .prefix = dorv_net::config::kV6PrefixLen, .interface_index = g.interface_index};
}

// Accepts ASCII letters, digits, hyphens and dots and refuses an empty name, so "corp-1.lan"
// passes while "corp_1" or a name with a space fails. The name later becomes part of a resolvectl
// argument.
bool domain_is_safe(std::string_view d) {
  if (d.empty()) return false;
  for (char c : d)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

// Shared by the whole process: exchange(true) returns the earlier value, so the first bring-up
// without resolved logs the warning and later ones stay quiet.
std::atomic<bool> g_warned{false};

}  // namespace

// The source gives up its flag, so one guard alone owns the rule. Otherwise the emptied local
// guard in create_tun would run the removal as it goes out of scope, right after a successful
// bring-up.
DnsGuard::DnsGuard(DnsGuard&& o) noexcept
    : network(o.network), prefix(o.prefix), interface_index(o.interface_index),
      interface_name(std::move(o.interface_name)), ipv6(o.ipv6), nrpt_installed(o.nrpt_installed) {
  o.nrpt_installed = false;
}

// Releases the DNS rule only. Whoever wants the routes removed must call teardown before dropping
// the guard.
DnsGuard::~DnsGuard() { release_nrpt(*this); }

// Looks at every link of the error chain, since added context can sit above the system error. The
// closing parenthesis in the pattern keeps "(os error 170)" from matching 17.
bool is_already_exists(const dorv::Error& e) {
  for (const auto& l : e.chain()) {
    if (l.kind == "AlreadyExists") return true;
    if (l.message.find("(os error 17)") != std::string::npos) return true;
    if (l.message.find("File exists") != std::string::npos || l.message.find("EEXIST") != std::string::npos) return true;
  }
  return false;
}

void remove_nrpt_rules(const std::string& interface_name) {
  (void)dorv::platform::run_resolvectl({"revert", interface_name});
  (void)dorv::platform::run_resolvectl({"flush-caches"});
}

// The flag falls before the removal runs, so teardown followed by the destructor reverts the link
// once.
void release_nrpt(DnsGuard& guard) {
  if (!guard.nrpt_installed) return;
  guard.nrpt_installed = false;
  remove_nrpt_rules(guard.interface_name);
}

// Asks about one link, so the adapter must exist by the time this is called.
bool resolved_runs(const std::string& interface_name) {
  return dorv::platform::run_resolvectl({"status", interface_name}).ok();
}

std::string no_split_dns_warning(const dorv_net::config::NetConfig& cfg) {
  const std::string domain = dorv_net::trim_dots(cfg.domain);
  return "systemd-resolved does not run here, so no split-DNS rule was installed: names under ." + domain +
         " resolve only through the network's DNS address " + cfg.dns_addr.to_string() + " (for example `dig @" +
         cfg.dns_addr.to_string() + " <device>." + domain + "`); virtual addresses work as they are";
}

dorv::Result<TunUp> create_tun(boost::asio::any_io_executor ex, const dorv_net::config::NetConfig& cfg) {
  // 1. The adapter with its addresses, MTU and link state.
  auto handle = dorv::platform::open_tun(kAdapterPattern);
  if (!handle.ok()) return std::move(handle).error().context("creating the utun device (needs root)");
  auto device = std::make_unique<TunDevice>(ex, *handle);
  const std::string name = handle->name;
  // Grouped in a lambda so that the first failing step leaves it and gets the same context as the
  // others. The link goes up last, once its addresses and MTU are set.
  auto configure = [&]() -> dorv::Result<void> {
    DORV_TRY_AS(std::uint32_t idx, dorv::platform::link_index(name));
    DORV_TRY(dorv::platform::add_address(idx, v4(cfg.interface_addr), cfg.prefix));
    if (cfg.ipv6)
      DORV_TRY(dorv::platform::add_address(idx, IpAddr::v6_of(dorv_net::config::v6_interface_addr().to_bytes()),
                                           dorv_net::config::kV6PrefixLen));
    DORV_TRY(dorv::platform::set_link_mtu(idx, cfg.mtu));
    return dorv::platform::set_link_up(idx);
  };
  if (auto r = configure(); !r.ok()) return std::move(r).error().context("creating the utun device (needs root)");

  // 2. Its interface index.
  auto index = dorv::platform::link_index(name);
  if (!index.ok()) return std::move(index).error().context("reading the tun interface index");

  // 3.–5. The routes.
  auto table = dorv::platform::RouteTable::open();
  if (!table.ok()) return std::move(table).error().context("opening the routing table");
  DnsGuard guard;
  guard.network = cfg.network;
  guard.prefix = cfg.prefix;
  guard.interface_index = *index;
  guard.interface_name = name;
  guard.ipv6 = cfg.ipv6;
  const std::string block = cfg.network.to_string() + "/" + std::to_string(cfg.prefix);
  // An address added with the block's prefix can make the kernel create this connected route by
  // itself, so "already exists" counts as success here.
  if (auto r = table->add(block_route(guard)); !r.ok()) {
    if (!is_already_exists(r.error()))
      return std::move(r).error().context("routing " + block + " to the tun");
    DORV_LOG_DEBUG(kTarget, "route {} already present (connected route)", block);
  }
  // IPv6 is optional for the bring-up: a failed route is logged and IPv4 carries on. guard.ipv6
  // stays true, so teardown still tries the removal and ignores its result.
  if (cfg.ipv6) {
    if (auto r = table->add(v6_route(guard)); !r.ok() && !is_already_exists(r.error()))
      DORV_LOG_WARN(kTarget, "routing {}/{} to the tun: {}", v6_prefix().to_string(),
                    int(dorv_net::config::kV6PrefixLen), r.error().joined());
  }

  // 6.–10. Split DNS; on failure the routes and the adapter go again.
  auto fail = [&](dorv::Error e) -> dorv::Result<TunUp> {
    teardown(guard);
    device->close();
    return e;
  };
  const std::string domain = dorv_net::trim_dots(cfg.domain);
  if (!domain_is_safe(domain)) return fail(dorv::Error("refusing to install a split-DNS rule for domain `" + domain + "`"));
  remove_nrpt_rules(name);  // whatever an earlier run left on a link of this name
  // A missing resolved is not an error: the adapter is returned with the flag still false, so a
  // later release runs no resolvectl.
  if (!resolved_runs(name)) {
    if (!g_warned.exchange(true)) DORV_LOG_WARN(kTarget, "{}", no_split_dns_warning(cfg));
    return TunUp{std::move(device), std::move(guard)};
  }
  auto install = [&]() -> dorv::Result<void> {
    DORV_TRY(dorv::platform::run_resolvectl({"dns", name, cfg.dns_addr.to_string()}));
    // The "~" makes this a routing-only domain: resolved sends names under it to this link's
    // server but does not append it to short names as a search suffix.
    DORV_TRY(dorv::platform::run_resolvectl({"domain", name, "~" + domain}));
    (void)dorv::platform::run_resolvectl({"flush-caches"});
    return {};
  };
  // release_nrpt skips a guard whose flag is false, so the flag goes up before fail runs. If "dns"
  // worked and "domain" failed, the link already carries the server address.
  if (auto r = install(); !r.ok()) {
    guard.nrpt_installed = true;  // a half-installed rule is taken back too
    return fail(std::move(r).error().context("installing the split-DNS rule through systemd-resolved (needs root)"));
  }
  guard.nrpt_installed = true;
  return TunUp{std::move(device), std::move(guard)};
}

// May run twice: route removal results are ignored and the rule is released at most once. The rule
// is released even when the routing table cannot be opened. The device itself stays open.
void teardown(DnsGuard& guard) {
  if (auto table = dorv::platform::RouteTable::open(); table.ok()) {
    (void)table->remove(block_route(guard));
    if (guard.ipv6) (void)table->remove(v6_route(guard));
  }
  release_nrpt(guard);
}

}  // namespace dorv_net::tun

namespace dorv_cli::net {

std::vector<std::string> find_conflicting_interface(const std::vector<dorv::platform::Route>& routes,
                                                    const dorv_net::config::NetConfig& cfg) {
  std::vector<std::string> out;
  const std::uint32_t block = cfg.network.to_uint();
  for (const auto& r : routes) {
    // A default route has prefix 0, which gives an empty mask and would match every block, so it
    // is left out along with IPv6.
    if (r.destination.v6 || r.prefix == 0) continue;
    const unsigned n = std::min<unsigned>(r.prefix, cfg.prefix);
    const std::uint32_t dest = (std::uint32_t{r.destination.bytes[0]} << 24) | (std::uint32_t{r.destination.bytes[1]} << 16) |
                               (std::uint32_t{r.destination.bytes[2]} << 8) | r.destination.bytes[3];
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. For n = 16 the shift
    // gives 0x0000FFFF and its complement 0xFFFF0000.
    const std::uint32_t mask = n >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> n);
    if ((dest & mask) != (block & mask)) continue;
    out.push_back(r.destination.to_string() + "/" + std::to_string(r.prefix) + " on " +
                  (r.gateway ? "via " + r.gateway->to_string() : std::string("an unknown interface")));
  }
  return out;
}

std::optional<std::string> route_conflict_message(const std::vector<dorv::platform::Route>& routes,
                                                  const dorv_net::config::NetConfig& cfg) {
  const auto lines = find_conflicting_interface(routes, cfg);
  if (lines.empty()) return std::nullopt;
  std::string joined;
  // The first line gets no separator because the heading already ends in a line break and indent.
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n  " : "") + lines[i];
  return cfg.network.to_string() + "/" + std::to_string(cfg.prefix) + " is already routed on this machine:\n  " + joined +
         "\n\nAnother VPN or network owns that block (Cloudflare WARP, a corporate client, another dorv…). "
         "Disconnect it, or start on a free block: `sudo dorv net up --range 198.19.0.0/16` (any unused /8–/22).";
}

// Only a proven overlap stops the start: when the table cannot be opened or listed, the result is
// success.
dorv::Result<void> check_route_conflicts(const dorv_net::config::NetConfig& cfg) {
  auto table = dorv::platform::RouteTable::open();
  if (!table.ok()) return {};
  auto routes = table->list();
  if (!routes.ok()) return {};
  if (auto msg = route_conflict_message(*routes, cfg)) return dorv::Error(*msg);
  return {};
}

}  // namespace dorv_cli::net
