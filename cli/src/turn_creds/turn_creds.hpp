// TURN credentials: the relay API request that hands them out, and `turn-creds.json`, which keeps
// them per relay and gives them back while enough of their lifetime is left.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/common/json.hpp"
#include "dorv/turn/turn_config.hpp"

namespace dorv_cli::api {

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  static constexpr std::string_view json_name = "IceServer";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f.or_default("urls", s.urls);
    f("username", s.username);
    f.secret("credential", s.credential);
  }
};

struct TurnCredsResponse {
  std::vector<IceServer> ice_servers;

  static constexpr std::string_view json_name = "TurnCredsResponse";
  template <class F, class S> static void json_fields(F& f, S& s) { f("iceServers", s.ice_servers); }
};

// The lifetime asked of the relay for every set of credentials: 48 hours.
inline constexpr std::uint64_t kTurnCredsTtlSecs = 172800;

// Keeps, in order, the URLs that begin with "turn:" or "turns:".
void turn_urls_only(std::vector<std::string>& urls);

// The settings made of a reply body: the first entry with both a user name and a credential, its
// URLs restricted to TURN ones. Errors: the decoding failure, "no TURN credentials in response".
dorv::Result<dorv_turn::TurnSettings> turn_settings_from_reply(std::string_view body);

// GET /api/turn-credentials?ttl=172800 on the shared client.
boost::asio::awaitable<dorv::Result<dorv_turn::TurnSettings>> turn_credentials(std::string relay_url,
                                                                              std::string api_token);

}  // namespace dorv_cli::api

namespace dorv_cli::turn_creds {

// Entries with less lifetime left than this are fetched again.
inline constexpr std::uint64_t kMinRemainingSecs = 43200;

struct CachedCreds {
  std::string host;
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  std::uint64_t expires_at = 0;  // Unix seconds: the time of storing plus the requested lifetime
  bool operator==(const CachedCreds&) const = default;

  static constexpr std::string_view json_name = "CachedCreds";
  template <class F, class S> static void json_fields(F& f, S& s) {
    f("host", s.host);
    f.or_default("urls", s.urls);
    f("username", s.username);
    f.secret("credential", s.credential);
    f("expires_at", s.expires_at);
  }
};

// Relay key to entry. A key given twice in the file is no error: the later entry wins.
struct RelayCreds : std::map<std::string, CachedCreds> {};

struct CacheFile {
  RelayCreds relays;
  bool operator==(const CacheFile&) const = default;

  static constexpr std::string_view json_name = "CacheFile";
  template <class F, class S> static void json_fields(F& f, S& s) { f("relays", s.relays); }
};

// One relay's entry in one file.
struct TurnCredsCache {
  std::filesystem::path path;  // `turn-creds.json` beside the config file
  std::string relay;           // the relay URL exactly as configured
};

TurnCredsCache for_relay(const std::filesystem::path& config_path, std::string_view relay_url);

// Never fails: a missing, unreadable or malformed file gives an empty cache.
CacheFile load_cache(const std::filesystem::path& path);
// Compact JSON through the private file writer, after creating the folder.
dorv::Result<void> save_cache(const std::filesystem::path& path, const CacheFile& cache);

// The relay's credentials while at least `kMinRemainingSecs` of their lifetime are left.
std::optional<dorv_turn::TurnSettings> cached_for(const TurnCredsCache& cache);
// Replaces the relay's entry, expiring `kTurnCredsTtlSecs` from now. A failed write is ignored.
void store(const TurnCredsCache& cache, const dorv_turn::TurnSettings& settings);
// Drops the relay's entry; without one the file is left untouched. A failed write is ignored.
void forget(const TurnCredsCache& cache);

}  // namespace dorv_cli::turn_creds

template <>
struct dorv::json::Codec<dorv_cli::turn_creds::RelayCreds> {
  static bool read(Reader& r, const Value& v, dorv_cli::turn_creds::RelayCreds& out) {
    if (v.type != Type::Object) return r.invalid_type(v, "a map");
    out.clear();
    for (const Member& m : v.members) {
      dorv_cli::turn_creds::CachedCreds c;
      if (!Codec<dorv_cli::turn_creds::CachedCreds>::read(r, m.value, c)) return false;
      out.insert_or_assign(m.name, std::move(c));
    }
    return true;
  }
  static void write(Writer& w, const dorv_cli::turn_creds::RelayCreds& v) {
    Codec<std::map<std::string, dorv_cli::turn_creds::CachedCreds>>::write(w, v);
  }
};
template <>
struct dorv::json::Debug<dorv_cli::turn_creds::RelayCreds> {
  static void render(std::string& out, const dorv_cli::turn_creds::RelayCreds& v) {
    Debug<std::map<std::string, dorv_cli::turn_creds::CachedCreds>>::render(out, v);
  }
};
