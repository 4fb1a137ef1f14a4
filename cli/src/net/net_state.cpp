// The network state, the name resolution and the device and service caches.
#include "net/net_state.hpp"

#include "dorv/session/config.hpp"

namespace dorv_cli::net {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// Counts the names first, then indexes only those held by exactly one device that is not revoked.
// Two active devices with the same key leave it unresolvable, while one active and one revoked
// resolve to the active one. The online index is by id and covers revoked devices too. The caller
// sets fetched_at.
DeviceCache index_device_list(const api::DeviceList& list) {
  DeviceCache c;
  std::map<std::string, int> counts;
  for (const auto& d : list.devices)
    if (d.status != "revoked") ++counts[name_key(d.name)];
  for (const auto& d : list.devices) {
    const std::string key = name_key(d.name);
    if (d.status != "revoked" && counts[key] == 1) c.by_name.insert_or_assign(key, d);
    c.online.insert_or_assign(d.id, api::device_online(list, d));
  }
  return c;
}

void NetState::set_last_error(std::string text) {
  std::lock_guard lk(last_error_mu);
  last_error.emplace(clock->now(), std::move(text));
}

std::shared_ptr<NetState> new_net_state(dorv_session::config::Config cfg, const fs::path& config_path,
                                        dorv_net::config::NetConfig settings, NetStateOptions options) {
  auto net = std::make_shared<NetState>();
  // Set before the dialer is built, which takes the clock by reference. A clock passed in the
  // options is not owned and must outlive the state.
  net->clock = options.clock ? options.clock : &dorv::rt::system_clock();
  fs::path folder = config_path.parent_path();
  // A bare file name has an empty parent path; the address table then goes into the current
  // directory.
  if (folder.empty()) folder = ".";
  net->table = load_table(settings, folder / "net-ips.json");
  net->dialer = options.dialer ? std::move(options.dialer)
                               : relay_dialer(cfg.relay_url, cfg.api_token, config_path, net->problems, *net->clock);
  // Moved last, because building the default dialer still reads the relay URL and token from cfg.
  net->config = std::move(cfg);
  return net;
}

awaitable<std::optional<Ipv4>> boxed_resolve_name(std::shared_ptr<NetState> net, std::string name) {
  co_return co_await resolve_name(*net, std::move(name));
}

// Not a coroutine itself: shared_from_this() runs at the call, so the returned awaitable already
// owns the state before anyone awaits it.
awaitable<std::optional<Ipv4>> NetState::resolve_name(std::string name) {
  return boxed_resolve_name(shared_from_this(), std::move(name));
}

// Tries the remembered misses, then the cached device list, then a forced refresh, and only for a
// listed name reads or extends the address table. No lock is held across a device fetch.
awaitable<std::optional<Ipv4>> resolve_name(NetState& net, std::string name) {
  const std::string key = name_key(name);
  {
    auto g = co_await net.misses_mu.lock();
    auto it = net.misses.find(key);
    // A recent miss ends the lookup here; otherwise each repeat of an unknown name would force
    // another request to the relay.
    if (it != net.misses.end() && net.clock->now() - it->second < kMissMemory) co_return std::nullopt;
  }
  auto listed = [&]() -> awaitable<bool> {
    auto g = co_await net.devices_mu.lock();
    co_return net.devices.by_name.count(key) > 0;
  };
  co_await fetch_devices(net, false);
  bool found = co_await listed();
  if (!found) {
    co_await fetch_devices(net, true);
    found = co_await listed();
  }
  {
    auto g = co_await net.misses_mu.lock();
    if (!found) {
      net.misses.insert_or_assign(key, net.clock->now());
      co_return std::nullopt;
    }
    net.misses.erase(key);
  }
  // Held across both lookup and assignment, so two concurrent queries for a new name cannot each
  // assign an address. A known name keeps the one it has.
  auto g = co_await net.table_mu.lock();
  if (auto known = lookup_address(net.table, key)) co_return known;
  co_return co_await assign_address(net.table, key, *net.clock);
}

// The request runs without the lock, so readers can go on using the old list. Concurrent callers
// may each fetch, and the last to finish sets the cache.
awaitable<void> fetch_devices(NetState& net, bool force) {
  if (!force) {
    auto g = co_await net.devices_mu.lock();
    if (net.devices.fetched_at && net.clock->now() - *net.devices.fetched_at < kDeviceListAge) co_return;
  }
  auto list = co_await api::list_devices(net.config.relay_url, net.config.api_token);
  if (!list.ok()) co_return;  // the last good list stays; the next lookup tries again
  DeviceCache fresh = index_device_list(*list);
  auto g = co_await net.devices_mu.lock();
  fresh.fetched_at = net.clock->now();
  // Replaced as a whole under the lock, so the name and online indexes come from the same reply.
  net.devices = std::move(fresh);
}

awaitable<std::optional<api::DeviceSummary>> device_for_ip(NetState& net, Ipv4 address) {
  std::string name;
  {
    auto g = co_await net.table_mu.lock();
    auto it = net.table.by_ip.find(address.to_uint());
    if (it == net.table.by_ip.end()) co_return std::nullopt;
    // Copied because the lock is released before the fetch. An address can stay in the table after
    // its device has left the list; the lookup below then gives none.
    name = it->second;
  }
  co_await fetch_devices(net, false);
  auto g = co_await net.devices_mu.lock();
  auto it = net.devices.by_name.find(name_key(name));
  if (it == net.devices.by_name.end()) co_return std::nullopt;
  co_return it->second;
}

awaitable<bool> cached_online(NetState& net, std::string device_id) {
  auto g = co_await net.devices_mu.lock();
  auto it = net.devices.online.find(device_id);
  // An id missing from the list counts as offline.
  co_return it != net.devices.online.end() && it->second;
}

// A cached online state is accepted as it is, but an offline one is confirmed with a new list
// unless the current one is at most kOfflineRecheck old. If that fetch fails, the old answer
// stands.
awaitable<bool> device_online(NetState& net, const api::DeviceSummary& device) {
  if (co_await cached_online(net, device.id)) co_return true;
  {
    auto g = co_await net.devices_mu.lock();
    if (net.devices.fetched_at && net.clock->now() - *net.devices.fetched_at <= kOfflineRecheck) co_return false;
  }
  co_await fetch_devices(net, true);
  co_return co_await cached_online(net, device.id);
}

awaitable<api::ServicePortMaps> fetch_services(NetState& net, const api::DeviceSummary& device, bool force) {
  if (!force) {
    auto g = co_await net.services_mu.lock();
    auto it = net.services.find(device.id);
    if (it != net.services.end() && net.clock->now() - it->second.fetched_at < kServiceTableAge)
      co_return it->second.table;
  }
  auto reply = co_await api::device_services(net.config.relay_url, net.config.api_token, device.id);
  // Falls back to the services in the device summary, with no policy. This result is not cached,
  // so the next call asks the relay again.
  if (!reply.ok()) co_return api::service_port_maps(device.services, {});
  auto table = api::service_port_maps(reply->services, reply->policy);
  auto g = co_await net.services_mu.lock();
  net.services.insert_or_assign(device.id, ServiceCacheEntry{table, net.clock->now()});
  co_return table;
}

awaitable<std::optional<std::string>> find_service(NetState& net, const api::DeviceSummary& device,
                                                   std::uint16_t port, bool udp) {
  auto look = [&](const api::ServicePortMaps& t) -> std::optional<std::string> {
    const auto& m = udp ? t.udp : t.tcp;
    auto it = m.find(port);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  if (auto name = look(co_await fetch_services(net, device, false))) co_return name;
  // A port missing from the first table may belong to a service added since it was cached, so the
  // table is fetched once more before giving up.
  co_return look(co_await fetch_services(net, device, true));
}

}  // namespace dorv_cli::net
