// The poller's device step: the relay's device list and each device's services, kept in a cache
// for 600 seconds, turned into the sorted `TrayDevice` records of the snapshot.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dorv/tray/display.hpp"
#include "dorv/tray/snapshot.hpp"

namespace dorv_tray::app {

// What the tray reads of one device of the relay's list.
struct ListedDevice {
  std::string id;
  std::string name;
  std::string status;  // "revoked" devices are left out
  std::optional<int64_t> last_seen_at, connected_at, disconnected_at;
  std::vector<dorv_cli::display::ServiceInfo> services;  // the catalog the list carries
  std::vector<std::string> tags;
  std::optional<std::string> platform, agent_version;
};

// The list's live map entry of a device.
struct LiveDevice {
  std::string status;  // "online" or anything else
  std::optional<int64_t> last_seen_at;
};

struct DeviceListing {
  std::vector<ListedDevice> devices;
  std::map<std::string, LiveDevice> live;  // by device id
};

using ServicePairs = std::vector<std::pair<std::string, std::vector<dorv_cli::display::OfferedService>>>;

// The relay as the device step sees it. Both calls return within their own time limits.
class DeviceSource {
 public:
  virtual ~DeviceSource() = default;
  // None when the list could not be fetched.
  virtual std::optional<DeviceListing> list_devices() = 0;
  // One pair for each id whose services request succeeded, in the order they finished; at most
  // four requests in flight.
  virtual ServicePairs fetch_services(const std::vector<std::string>& ids) = 0;
};

inline constexpr std::chrono::steady_clock::duration kServicesFreshFor = std::chrono::seconds(600);

// Online by the live map when it has the device, else by its last connect and disconnect times.
bool device_online(const ListedDevice& d, const DeviceListing& list);

class DeviceStep {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs one step. False when the list could not be fetched: records and cache stay as they were.
  bool run(DeviceSource& source, const std::function<Clock::time_point()>& clock);
  const std::vector<TrayDevice>& devices() const { return devices_; }
  size_t cached() const { return cache_.size(); }

 private:
  struct Cached {
    Clock::time_point stored;
    std::vector<dorv_cli::display::OfferedService> services;
  };
  std::map<std::string, Cached> cache_;
  std::vector<TrayDevice> devices_;
};

}  // namespace dorv_tray::app
