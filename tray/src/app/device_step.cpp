/*
 * Refreshes the tray's device list: lists devices, fetches services for those with no fresh cache
 * entry, then builds and sorts the result. The cache lasts between runs.
 */
#include "dorv/tray/device_step.hpp"

#include <set>

#include "dorv/tray/poller.hpp"

namespace dorv_tray::app {

// A live entry decides alone. Otherwise the last connect must be later than the last disconnect:
// equal times mean offline, and a missing disconnect counts as 0.
bool device_online(const ListedDevice& d, const DeviceListing& list) {
  if (auto it = list.live.find(d.id); it != list.live.end()) return it->second.status == "online";
  if (!d.connected_at) return false;
  return d.disconnected_at.value_or(0) < *d.connected_at;
}

bool DeviceStep::run(DeviceSource& source, const std::function<Clock::time_point()>& clock) {
  auto list = source.list_devices();
  // A failed listing leaves the cache and the previous devices as they were.
  if (!list) return false;

  std::vector<std::string> candidates;
  const auto now = clock();
  for (const auto& d : list->devices) {
    if (d.status == "revoked") continue;
    auto it = cache_.find(d.id);
    // A stale entry stays in place, so it still serves if the fetch returns nothing for that
    // device.
    if (it == cache_.end() || now - it->second.stored > kServicesFreshFor) candidates.push_back(d.id);
  }
  if (!candidates.empty()) {
    for (auto& [id, services] : source.fetch_services(candidates)) cache_[id] = Cached{clock(), std::move(services)};
  }

  std::set<std::string_view> listed;
  for (const auto& d : list->devices) listed.insert(d.id);
  // Devices no longer listed leave the cache, which keeps it from growing.
  std::erase_if(cache_, [&](const auto& entry) { return !listed.contains(entry.first); });

  std::vector<TrayDevice> out;
  out.reserve(list->devices.size());
  for (const auto& d : list->devices) {
    if (d.status == "revoked") continue;
    TrayDevice t;
    t.id = d.id;
    t.name = d.name;
    t.online = device_online(d, *list);
    if (!t.online) {
      auto live = list->live.find(d.id);
      t.last_seen = live != list->live.end() && live->second.last_seen_at ? live->second.last_seen_at : d.last_seen_at;
    }
    if (auto c = cache_.find(d.id); c != cache_.end()) t.services = c->second.services;
    else t.services = dorv_cli::display::offered_services(d.services, {});
    t.tags = d.tags;
    t.platform = d.platform;
    t.agent_version = d.agent_version;
    out.push_back(std::move(t));
  }
  sort_devices(out);
  devices_ = std::move(out);
  return true;
}

}  // namespace dorv_tray::app
