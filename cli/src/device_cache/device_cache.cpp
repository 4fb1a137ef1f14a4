/*
 * Answers device names with ids from a JSON file, so that a recently listed device needs no
 * request to the relay. The file operations each load the whole file into a CacheFile, and refresh
 * and forget write the whole of it back; nothing stays in memory between calls. Entries are
 * grouped by relay key, which is matched exactly, while device names pass through cache_name on
 * every insert, search and removal. refresh stamps entries with the time, and lookup ignores those
 * that have reached kFreshSecs.
 */
#include "device_cache/device_cache.hpp"

#include "dorv/session/config.hpp"
#include "dorv/session/files.hpp"

namespace dorv_cli::device_cache {

namespace {
// Generous for any org's device list, small enough to keep a damaged file harmless.
constexpr size_t kMaxCacheBytes = 16u << 20;
}  // namespace

std::string cache_name(std::string_view name) {
  std::string out(name);
  // The ranges are spelled out so that the result does not depend on the locale and the bytes of
  // UTF-8 letters stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const DeviceMap* find_relay(const CacheFile& cache, std::string_view relay_key) {
  const auto it = cache.relays.find(std::string(relay_key));
  return it == cache.relays.end() ? nullptr : &it->second;
}

void replace_relay(CacheFile& cache, std::string_view relay_key, DeviceMap devices) {
  cache.relays[std::string(relay_key)] = std::move(devices);
}

const CachedDevice* find_device(const DeviceMap& devices, std::string_view name) {
  const auto it = devices.find(cache_name(name));
  return it == devices.end() ? nullptr : &it->second;
}

void insert_device(DeviceMap& devices, std::string_view name, CachedDevice entry) {
  devices[cache_name(name)] = std::move(entry);
}

bool remove_device(DeviceMap& devices, std::string_view name) {
  return devices.erase(cache_name(name)) > 0;
}

bool is_fresh(const CachedDevice& entry, uint64_t now) {
  // The limit is exclusive: at an age of 599 seconds the entry is used, at 600 it is not.
  return dorv_session::util::age_secs(entry.checked_at, now) < kFreshSecs;
}

std::filesystem::path path(const std::filesystem::path& config_path) {
  return dorv_session::config::state_file(config_path, "device-cache.json");
}

CacheFile load(const std::filesystem::path& path) {
  auto text = dorv_session::util::read_text_file(path, kMaxCacheBytes);
  if (!text.ok()) return {};
  return from_text(*text).value_or(CacheFile{});
}

dorv::Result<void> save(const std::filesystem::path& path, const CacheFile& cache) {
  if (const auto folder = path.parent_path(); !folder.empty()) DORV_TRY(dorv_session::util::create_folders(folder));
  return dorv_session::config::write_private_file(path, to_text(cache));
}

void refresh(const std::filesystem::path& path, std::string_view relay_key,
             const std::vector<ListedDevice>& devices, uint64_t now) {
  // Loading first keeps the maps of other relays; only this relay's map is replaced, so devices no
  // longer listed disappear.
  CacheFile cache = load(path);
  DeviceMap fresh;
  for (const auto& d : devices) insert_device(fresh, d.name, CachedDevice{d.id, now});
  replace_relay(cache, relay_key, std::move(fresh));
  (void)save(path, cache);
}

std::optional<std::string> lookup(const std::filesystem::path& path, std::string_view relay_key,
                                  std::string_view name, uint64_t now) {
  const CacheFile cache = load(path);
  const DeviceMap* devices = find_relay(cache, relay_key);
  if (devices == nullptr) return std::nullopt;
  const CachedDevice* entry = find_device(*devices, name);
  if (entry == nullptr || !is_fresh(*entry, now)) return std::nullopt;
  return entry->id;
}

void forget(const std::filesystem::path& path, std::string_view relay_key, std::string_view name) {
  CacheFile cache = load(path);
  const auto it = cache.relays.find(std::string(relay_key));
  // Nothing is cached for this relay, so the file is not rewritten.
  if (it == cache.relays.end()) return;
  remove_device(it->second, name);
  (void)save(path, cache);
}

}  // namespace dorv_cli::device_cache
