// The move of a TURN data plane onto a direct path and back: one task per session that, on a
// schedule, at a change of the local addresses, or when the direct path stops receiving, tells the
// agent this side's fresh addresses, punches, and swaps the datagram socket under the existing QUIC
// endpoint (the connection, its streams and keys survive every move).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/turn/data_plane.hpp"
#include "dorv/turn/local_addrs.hpp"
#include "dorv/turn/path.hpp"

namespace dorv_turn {

// What the task works on, copied out of an established TURN data plane.
struct UpgradeContext {
  std::string transport;  // the relay path's label as the session reported it
  SocketAddr relay_peer;  // the agent's relayed address
  std::shared_ptr<QuicEndpointHandle> endpoint;
  std::shared_ptr<QuicConnectionHandle> connection;
  std::shared_ptr<SharedTraffic> traffic;
  std::shared_ptr<DatagramConn> relay_conn;
  std::shared_ptr<SharedTurnPath> shared;
  DpSecret secret{};
};

// Nothing for a direct data plane, one whose TURN record is empty, or one without a relay.
std::optional<UpgradeContext> data_plane_handle(const PunchOrRelayResult& p);

struct PathReport {
  std::string transport;
  std::optional<std::string> reason;  // "network_change" or "direct_stalled"
  std::uint32_t attempts = 0;
  bool direct = false;
};

// The session's side: how the task reaches the agent and reads the local addresses.
struct UpgradeHooks {
  // Sends one dp_candidates now; the awaitable finishes once the agent acknowledged it (or the
  // session's incoming queue ended).
  std::function<boost::asio::awaitable<void>(std::vector<dorv_protocol::control::Candidate>)> send_candidates;
  std::function<void(PathReport)> report_path;
  std::function<boost::asio::awaitable<std::vector<IpAddr>>()> local_addrs;
};

// Delay after `base` of the scheduled attempt `index`: 5, 30, 120, 600, 2400, 4200, 6000, 7800 s,
// none from index 8.
std::optional<std::chrono::seconds> upgrade_backoff(std::uint32_t index);

struct UpgradePolicy {
  std::chrono::seconds tick{1};
  std::chrono::seconds addr_check{15};
  std::chrono::seconds stall_after{12};
  std::uint32_t max_attempts = 8;
};

// The outside work of an attempt; the real ones by default, tests put others in.
struct UpgradeOps {
  std::function<boost::asio::awaitable<std::optional<SocketAddr>>(std::chrono::milliseconds,
                                                                   std::shared_ptr<DatagramConn>,
                                                                   std::vector<SocketAddr>, PunchToken)>
      punch;
  // Puts the endpoint onto `conn`, sending to `peer`; with `recv_source`, everything received looks
  // as if it came from there.
  std::function<boost::asio::awaitable<dorv::Result<void>>(std::shared_ptr<QuicEndpointHandle>,
                                                           std::shared_ptr<DatagramConn>, SocketAddr,
                                                           std::optional<SocketAddr>)>
      rebind;
  // A fresh server-reflexive address through the TURN client.
  std::function<boost::asio::awaitable<dorv::Result<SocketAddr>>(std::shared_ptr<TurnClient>)> fresh_srflx;
  std::function<boost::asio::awaitable<std::vector<IpAddr>>()> ipv4_addrs;
  std::function<std::vector<IpAddr>()> ipv6_addrs;
  dorv::rt::Clock* clock = nullptr;
  static UpgradeOps real();
};

// Sorted (IPv4 first, each family ascending) and without repeats.
std::vector<IpAddr> sort_ip_snapshot(std::vector<IpAddr> addrs);
// This machine's IPv4 and IPv6 addresses as one sorted snapshot.
boost::asio::awaitable<std::vector<IpAddr>> local_ip_snapshot();

// Books the bytes since the last switch to the path being left and names the new one; nothing
// changes when the record already names it.
void switch_traffic_path(SharedTraffic& traffic, QuicConnectionHandle::UdpTotals totals, bool to_direct);

// Moves QUIC back onto the relay and reports it (nothing is reported when the endpoint refuses).
boost::asio::awaitable<void> back_to_relay(const UpgradeContext& ctx, const std::function<void(PathReport)>& report,
                                           std::string reason, std::uint32_t attempts, const UpgradeOps& ops);

// Runs until the QUIC connection has closed.
boost::asio::awaitable<void> path_upgrade(UpgradeContext ctx, UpgradeHooks hooks, UpgradePolicy policy = {});
boost::asio::awaitable<void> path_upgrade(UpgradeContext ctx, UpgradeHooks hooks, UpgradePolicy policy,
                                          UpgradeOps ops);

}  // namespace dorv_turn
