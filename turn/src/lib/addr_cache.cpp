/*
 * Keeps resolved server addresses in one mutex-guarded map with the time each was stored; a lookup
 * reports an expired entry as absent but leaves it in place until a store overwrites it or a
 * remove erases it.
 */
#include "dorv/turn/addr_cache.hpp"

namespace dorv_turn {

std::string ResolvedAddrCache::key(std::string_view server, bool v6) {
  // The prefix keeps the IPv6 result for a server from overwriting its IPv4 result.
  return v6 ? "v6|" + std::string(server) : std::string(server);
}

std::optional<SocketAddr> ResolvedAddrCache::lookup(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Whole seconds of age: 599 is still fresh, 600 is not.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - it->second.second);
  if (age >= kResolvedCacheTtl) return std::nullopt;
  return it->second.first;
}

void ResolvedAddrCache::store(const std::string& key, const SocketAddr& addr) {
  std::lock_guard lk(mu_);
  entries_[key] = {addr, clock_.now()};
}

void ResolvedAddrCache::remove(const std::string& key) {
  std::lock_guard lk(mu_);
  entries_.erase(key);
}

ResolvedAddrCache& resolved_addr_cache() {
  static ResolvedAddrCache cache;
  return cache;
}

}  // namespace dorv_turn
