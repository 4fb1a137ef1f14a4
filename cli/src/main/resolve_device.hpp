// A device argument as the user typed it (a device id or a device name) turned into the device id
// the relay API and the relay connection expect, with `device-cache.json` answering names looked
// up recently, and the filters over a fetched device list that the device commands share.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/devices.hpp"
#include "dorv/session/config.hpp"
#include "device_cache/device_cache.hpp"
#include "dorv/common/error.hpp"

namespace dorv::main {

// The result of the cached resolver. `from_cache` is true only when the id came from
// `device-cache.json` without a fresh device list.
struct ResolvedDevice {
  std::string id;
  bool from_cache = false;
};

// True when the argument is taken for a device id without any lookup (it begins with "dev_").
bool names_device_id(std::string_view argument);

// Device ids become file names and URL path segments, so only "dev_" followed by one or more
// ASCII letters, digits, "_" or "-" is accepted, whether typed or reported by the relay.
bool is_valid_device_id(std::string_view id);
dorv::Result<void> check_device_id(std::string_view id);

// The one non-revoked device whose name equals the argument ignoring ASCII case or whose id
// equals it exactly; errors for no match and for several.
dorv::Result<std::string> lookup_device_id(const std::vector<dorv_cli::api::DeviceSummary>& devices,
                                           std::string_view argument);

// The (name, id) pairs of a list that may enter the cache: non-revoked devices whose name, ASCII
// lower-cased, no other non-revoked device of the list has (and whose id is a valid device id).
std::vector<dorv_cli::device_cache::ListedDevice> cacheable_pairs(const dorv_cli::api::DeviceList& list);

// Replaces the relay's whole map in the cache with `pairs`, all checked now. Never fails: a
// damaged file counts as empty and a failed save is ignored.
void update_device_cache(const std::filesystem::path& cache_path, std::string_view relay_key,
                         const std::vector<dorv_cli::device_cache::ListedDevice>& pairs);

// The refresh after a stale cache hit: lists the devices, updates the cache and notes on standard
// error when `argument` no longer maps to `cached_id`. Silent on a failed request.
boost::asio::awaitable<void> refresh_devices_task(std::string relay_url, std::string api_token,
                                                  std::filesystem::path cache_path, std::string argument,
                                                  std::string cached_id);

// Cached form: `device-cache.json` beside `config_path` answers a name seen in the last 600 s;
// an older entry answers at once and starts the refresh in the background.
boost::asio::awaitable<dorv::Result<ResolvedDevice>> resolve_device(const std::filesystem::path& config_path,
                                                                    const dorv_session::config::Config& cfg,
                                                                    std::string argument);

// Plain form: always asks the relay for a name; the cache is neither read nor written.
boost::asio::awaitable<dorv::Result<std::string>> resolve_device(const dorv_session::config::Config& cfg,
                                                                 std::string argument);

}  // namespace dorv::main
