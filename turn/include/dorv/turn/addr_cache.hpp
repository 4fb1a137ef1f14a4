// The process-wide cache of resolved TURN server addresses that UDP gathering and the IPv6 side
// share. An entry is used while it is younger than 600 s; older ones are ignored and overwritten
// by the next store. Each operation holds the lock for its own duration only.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/runtime/clock.hpp"
#include "dorv/turn/datagram_conn.hpp"

namespace dorv_turn {

inline constexpr std::chrono::seconds kResolvedCacheTtl{600};

class ResolvedAddrCache {
 public:
  explicit ResolvedAddrCache(dorv::rt::Clock& clock = dorv::rt::system_clock()) : clock_(clock) {}

  // The key of a TURN server text: the text itself in IPv4 mode, "v6|" and the text in IPv6 mode.
  static std::string key(std::string_view server, bool v6);

  std::optional<SocketAddr> lookup(const std::string& key) const;
  void store(const std::string& key, const SocketAddr& addr);
  void remove(const std::string& key);

 private:
  dorv::rt::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<SocketAddr, dorv::rt::Clock::time_point>> entries_;
};

// The one cache of the process, created on first use.
ResolvedAddrCache& resolved_addr_cache();

}  // namespace dorv_turn
