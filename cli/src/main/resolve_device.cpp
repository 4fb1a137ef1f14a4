/*
 * Turns what the user typed for a device into a device id. Text that starts with the id prefix is
 * checked for form and used directly; other text is looked up as a name, first in the on-disk
 * cache and then in the relay's device list. A fetched list rewrites the cache entries of that
 * relay, and a cached entry that is no longer fresh is still used while a background task fetches
 * the list. The result records whether the id came from the cache, which prepare_operator_session
 * uses to decide whether a failed connection deserves a second lookup.
 */
#include "main/resolve_device.hpp"

#include <cstdio>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "dorv/runtime/task.hpp"
#include "dorv/platform/sysutil.hpp"
#include "dorv/session/clock.hpp"

namespace dorv::main {

namespace api = dorv_cli::api;
namespace cache = dorv_cli::device_cache;

namespace {

constexpr std::string_view kIdPrefix = "dev_";

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, independent of the locale; other bytes, such as those of "Ü" and "ü", must
// match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_revoked(const api::DeviceSummary& d) { return d.status == "revoked"; }

// Joins texts without the temporaries of operator+ chains.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

std::string clean(std::string_view text) { return dorv::platform::clean_display_text(text); }

}  // namespace

// The prefix is compared with case, and it alone decides: "dev_box" is taken as an id even if a
// device has that name, while "DEV_box" is looked up as a name.
bool names_device_id(std::string_view argument) { return argument.starts_with(kIdPrefix); }

// "dev_a1" passes; "dev_" with nothing after it and "dev_a.b" do not.
bool is_valid_device_id(std::string_view id) {
  if (!id.starts_with(kIdPrefix) || id.size() == kIdPrefix.size()) return false;
  for (char c : id.substr(kIdPrefix.size())) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

dorv::Result<void> check_device_id(std::string_view id) {
  if (is_valid_device_id(id)) return {};
  return dorv::Error(cat({"'", clean(id),
                           "' is not a valid device id: an id is dev_ followed by ASCII letters, digits, '_' or '-' "
                           "(see `dorv devices`)"}));
}

// Revoked devices are skipped, so a revoked device does not make the name of a live one ambiguous.
// Names match without regard to ASCII case, ids exactly. The scan covers the whole list, because a
// second match has to turn the answer into an error.
dorv::Result<std::string> lookup_device_id(const std::vector<api::DeviceSummary>& devices,
                                           std::string_view argument) {
  const api::DeviceSummary* found = nullptr;
  std::size_t matches = 0;
  for (const auto& d : devices) {
    if (is_revoked(d)) continue;
    if (iequals_ascii(d.name, argument) || d.id == argument) {
      if (!found) found = &d;
      ++matches;
    }
  }
  if (matches == 0) return dorv::Error(cat({"no device named '", argument, "' (see `dorv devices`)"}));
  if (matches > 1)
    return dorv::Error(cat({"'", argument, "' matches multiple devices (names are case-insensitive); use the id"}));
  // The id comes from the relay's answer, so its form is checked before it is handed on. found is
  // set here, since exactly one device matched.
  if (!is_valid_device_id(found->id))
    return dorv::Error(cat({"the relay reported device '", clean(found->name),
                            "' with an id that is not a valid device id ('", clean(found->id), "')"}));
  return found->id;
}

// Counts live devices by cache_name first, then keeps those whose count is 1. If two live devices
// share a cache_name, both are left out, so that name goes to the relay list each time and
// lookup_device_id can report the ambiguity.
std::vector<cache::ListedDevice> cacheable_pairs(const api::DeviceList& list) {
  std::unordered_map<std::string, std::size_t> name_count;
  name_count.reserve(list.devices.size());
  for (const auto& d : list.devices)
    if (!is_revoked(d)) ++name_count[cache::cache_name(d.name)];
  std::vector<cache::ListedDevice> out;
  for (const auto& d : list.devices) {
    // The revoked test has to come first: a name held only by revoked devices has no count, and
    // find would then return end().
    if (is_revoked(d) || name_count.find(cache::cache_name(d.name))->second != 1) continue;
    // An id that could never be used is not worth remembering.
    if (!is_valid_device_id(d.id)) continue;
    out.push_back(cache::ListedDevice{d.name, d.id});
  }
  return out;
}

// Builds a new map for this relay and swaps it in whole, so devices that are gone or renamed drop
// out. All entries get the same time stamp, from which their freshness is judged later.
void update_device_cache(const std::filesystem::path& cache_path, std::string_view relay_key,
                         const std::vector<cache::ListedDevice>& pairs) {
  cache::CacheFile file = cache::load(cache_path);
  const std::uint64_t now = dorv_session::util::unix_now_secs();
  cache::DeviceMap map;
  for (const auto& p : pairs) cache::insert_device(map, p.name, cache::CachedDevice{p.id, now});
  cache::replace_relay(file, relay_key, std::move(map));
  (void)cache::save(cache_path, file);  // housekeeping: a failed save is not worth a message
}

// Takes its arguments by value because it outlives the call that spawned it.
boost::asio::awaitable<void> refresh_devices_task(std::string relay_url, std::string api_token,
                                                  std::filesystem::path cache_path, std::string argument,
                                                  std::string cached_id) {
  auto list = co_await api::list_devices(relay_url, api_token);
  // A failed fetch ends the task silently and leaves the cache as it was.
  if (!list.ok()) co_return;
  update_device_cache(cache_path, relay_url, cacheable_pairs(*list));
  auto now_id = lookup_device_id(list->devices, argument);
  // The note also appears when the name is now missing or ambiguous, not just when it has a new
  // id.
  if (!now_id.ok() || *now_id != cached_id) {
    const std::string note =
        cat({"note: device '", argument, "' changed on the relay; future commands use the new mapping\n"});
    std::fwrite(note.data(), 1, note.size(), stderr);
    std::fflush(stderr);
  }
}

// Both parameters taken by reference must outlive the awaits in here. An id is checked for form
// only, so one unknown to the relay still succeeds at this point.
boost::asio::awaitable<dorv::Result<ResolvedDevice>> resolve_device(const std::filesystem::path& config_path,
                                                                    const dorv_session::config::Config& cfg,
                                                                    std::string argument) {
  if (names_device_id(argument)) {
    DORV_CO_TRY(check_device_id(argument));
    co_return ResolvedDevice{argument, false};
  }
  const auto cache_path = cache::path(config_path);
  {
    // map and hit point into file, so they are valid only inside this block; the id is copied into
    // the task and the result before it ends.
    const cache::CacheFile file = cache::load(cache_path);
    const cache::DeviceMap* map = cache::find_relay(file, cfg.relay_url);
    const cache::CachedDevice* hit = map ? cache::find_device(*map, argument) : nullptr;
    // An entry that could not be used as an id is treated as a miss and replaced by the fetch.
    if (hit && is_valid_device_id(hit->id)) {
      if (!cache::is_fresh(*hit, dorv_session::util::unix_now_secs())) {
        // Never awaited: the command goes on with the cached id while the refresh runs.
        auto task = dorv::rt::spawn("device refresh",
                                    refresh_devices_task(cfg.relay_url, cfg.api_token, cache_path, argument, hit->id));
        (void)task;
      }
      // true lets prepare_operator_session forget this entry and resolve again if the relay cannot
      // be reached with the id.
      co_return ResolvedDevice{hit->id, true};
    }
  }
  DORV_CO_TRY_AS(auto list, co_await api::list_devices(cfg.relay_url, cfg.api_token));
  // Done before the lookup, so the fetched list is stored even when this argument matches nothing.
  update_device_cache(cache_path, cfg.relay_url, cacheable_pairs(list));
  DORV_CO_TRY_AS(auto id, lookup_device_id(list.devices, argument));
  co_return ResolvedDevice{std::move(id), false};
}

// This overload has no config path and so neither reads nor writes the cache: each name costs a
// request to the relay.
boost::asio::awaitable<dorv::Result<std::string>> resolve_device(const dorv_session::config::Config& cfg,
                                                                 std::string argument) {
  if (names_device_id(argument)) {
    DORV_CO_TRY(check_device_id(argument));
    co_return argument;
  }
  DORV_CO_TRY_AS(auto list, co_await api::list_devices(cfg.relay_url, cfg.api_token));
  co_return lookup_device_id(list.devices, argument);
}

}  // namespace dorv::main
