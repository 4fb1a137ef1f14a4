// `device-cache.json`: per relay, which device id belongs to which device name, so that a command
// naming a device recently seen can skip the relay's device list. A convenience: a missing or
// damaged file reads as an empty cache, and callers ignore a failed save.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/session/clock.hpp"

namespace dorv_cli::device_cache {

struct CachedDevice {
  std::string id;
  uint64_t checked_at = 0;  // when the list that held the device was fetched (Unix seconds)

  bool operator==(const CachedDevice&) const = default;
};

// Device name (ASCII letters lower-cased) to entry.
using DeviceMap = std::map<std::string, CachedDevice>;

struct CacheFile {
  // Keyed by the relay URL exactly as stored in the config file.
  std::map<std::string, DeviceMap> relays;

  bool operator==(const CacheFile&) const = default;
};

// An entry younger than this is used without asking the relay.
inline constexpr uint64_t kFreshSecs = 600;

// The name as it is stored: ASCII letters lower-cased, everything else unchanged.
std::string cache_name(std::string_view name);

// Map operations. Names are lower-cased before they are looked up, stored or removed.
const DeviceMap* find_relay(const CacheFile& cache, std::string_view relay_key);
void replace_relay(CacheFile& cache, std::string_view relay_key, DeviceMap devices);
const CachedDevice* find_device(const DeviceMap& devices, std::string_view name);
void insert_device(DeviceMap& devices, std::string_view name, CachedDevice entry);
bool remove_device(DeviceMap& devices, std::string_view name);

// True when the entry is younger than `kFreshSecs` at `now` (an entry from the future is new).
bool is_fresh(const CachedDevice& entry, uint64_t now);

// `device-cache.json` beside the config file.
std::filesystem::path path(const std::filesystem::path& config_path);
// Never fails: a missing, unreadable or malformed file gives an empty cache.
CacheFile load(const std::filesystem::path& path);
// Compact JSON, written with an ordinary whole-file write.
dorv::Result<void> save(const std::filesystem::path& path, const CacheFile& cache);

// The text `save` writes, and the reader of it (none when the text is not a cache file).
std::string to_text(const CacheFile& cache);
std::optional<CacheFile> from_text(std::string_view text);

// What the device-argument resolution uses.
struct ListedDevice {
  std::string name;
  std::string id;
};
// Replaces the relay's whole map with `devices`, all checked at `now`; a later device whose name
// differs only in letter case wins. Errors are ignored.
void refresh(const std::filesystem::path& path, std::string_view relay_key,
             const std::vector<ListedDevice>& devices, uint64_t now = dorv_session::util::unix_now_secs());
// The id cached for `name` when its entry is fresh.
std::optional<std::string> lookup(const std::filesystem::path& path, std::string_view relay_key,
                                  std::string_view name, uint64_t now = dorv_session::util::unix_now_secs());
// Drops `name` from the relay's map after its cached id did not work. Errors are ignored.
void forget(const std::filesystem::path& path, std::string_view relay_key, std::string_view name);

}  // namespace dorv_cli::device_cache
