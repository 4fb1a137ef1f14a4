/*
 * Keeps TURN credentials in one JSON file, keyed by relay. Lookups and changes each load the whole
 * file afresh, and changes write it back whole, so no state stays in memory between calls.
 * Problems with the file look like a missing entry to callers of cached_for.
 */
#include "dorv/session/config.hpp"
#include "turn_creds/turn_creds.hpp"
#include "dorv/session/clock.hpp"
#include "dorv/session/files.hpp"

namespace dorv_cli::turn_creds {
namespace {

// Far more than any number of relays an operator uses; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;

}  // namespace

// The URL becomes the key unchanged, so two spellings of one address have separate entries.
TurnCredsCache for_relay(const std::filesystem::path& config_path, std::string_view relay_url) {
  return TurnCredsCache{dorv_session::config::state_file(config_path, "turn-creds.json"), std::string(relay_url)};
}

CacheFile load_cache(const std::filesystem::path& path) {
  auto text = dorv_session::util::read_text_file(path, kMaxFileBytes);
  if (!text) return {};
  dorv::json::ParseOptions options;
  options.max_depth = 128;
  auto cache = dorv::json::from_str<CacheFile>(*text, options);
  if (!cache) return {};
  return std::move(cache).value();
}

dorv::Result<void> save_cache(const std::filesystem::path& path, const CacheFile& cache) {
  if (path.has_parent_path()) DORV_TRY(dorv_session::util::create_folders(path.parent_path()));
  return dorv_session::config::write_private_file(path, dorv::json::to_string(cache));
}

std::optional<dorv_turn::TurnSettings> cached_for(const TurnCredsCache& cache) {
  CacheFile file = load_cache(cache.path);
  auto it = file.relays.find(cache.relay);
  if (it == file.relays.end()) return std::nullopt;
  const CachedCreds& c = it->second;
  std::uint64_t now = dorv_session::util::unix_now_secs();
  // The subtraction is unsigned, so an expired entry is set to 0 instead of wrapping to a huge
  // lifetime. An entry stored with 172800 seconds is still returned after 129600, when exactly
  // 43200 are left, and no longer one second later.
  std::uint64_t remaining = c.expires_at > now ? c.expires_at - now : 0;
  if (remaining < kMinRemainingSecs) return std::nullopt;
  return dorv_turn::TurnSettings{c.host, c.urls, c.username, c.credential};
}

void store(const TurnCredsCache& cache, const dorv_turn::TurnSettings& settings) {
  // Loading first preserves the other relays' entries; if the file cannot be loaded, the new one
  // holds this entry alone.
  CacheFile file = load_cache(cache.path);
  file.relays.insert_or_assign(cache.relay,
                               CachedCreds{settings.host, settings.urls, settings.username, settings.credential,
                                           dorv_session::util::unix_now_secs() + api::kTurnCredsTtlSecs});
  (void)save_cache(cache.path, file);
}

void forget(const TurnCredsCache& cache) {
  CacheFile file = load_cache(cache.path);
  if (file.relays.erase(cache.relay) == 0) return;
  (void)save_cache(cache.path, file);
}

}  // namespace dorv_cli::turn_creds
