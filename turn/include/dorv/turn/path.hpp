// The choice of a data-plane path once offer and answer are exchanged: a direct path (hole punch,
// then QUIC over the punched address within 3 s) or else QUIC over the TURN relay toward the
// agent's relayed address; with the secret, label and reason helpers around it and the retirement
// of a relay when its data plane goes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/error.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/turn/data_plane.hpp"
#include "dorv/turn/datagram_conn.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/pinning.hpp"
#include "dorv/turn/punch.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/turn/turn.hpp"

namespace dorv_turn {

using DpSecret = std::array<std::uint8_t, 16>;

// 16 bytes from the system's random generator; the program stops ("system RNG available") when
// there is none.
DpSecret random_secret();
// base64url without padding: 22 characters.
std::string encode_dp_secret(const DpSecret& secret);

// TURN transport kinds of an allocation.
enum class TurnKind : std::uint8_t { Udp = 0, Udp443 = 1, Tls = 2 };
TurnKind turn_kind(RelayTransport t);
// udp4, udp6, udp443_4, udp443_6, tls4, tls6.
std::string transport_label(TurnKind kind, bool is_ipv6);

// Why the direct path was not used.
inline constexpr std::string_view kReasonForcedTls = "forced_tls";
inline constexpr std::string_view kReasonLab = "lab";
inline constexpr std::string_view kReasonNoDirectCand = "no_direct_cand";
inline constexpr std::string_view kReasonPunchTimeout = "punch_timeout";
inline constexpr std::string_view kReasonQuicTimeout = "quic_timeout";
inline constexpr std::string_view kReasonSymmetricNat = "symmetric_nat";

// "punch_timeout" becomes "symmetric_nat" when either side's NAT class is sym_seq or sym_rand.
std::optional<std::string> refine_fail_reason(const std::optional<std::string>& reason,
                                              dorv_protocol::control::NatClass mine,
                                              dorv_protocol::control::NatClass agents);

// QUIC toward `peer` over `conn`, pinned to `device_key`: the endpoint and the established
// connection. Errors come back unchanged. Dropping the call drops the endpoint.
struct QuicLink {
  std::shared_ptr<quic::QuicEndpoint> endpoint;
  std::shared_ptr<quic::QuicConnection> connection;
};
boost::asio::awaitable<dorv::Result<QuicLink>> quic_connect(std::shared_ptr<DatagramConn> conn, SocketAddr peer,
                                                            std::array<std::uint8_t, 32> device_key,
                                                            std::shared_ptr<const RawKeyIdentity> identity);

// This side's gathered addresses, without the sockets and the allocation that own them.
struct GatherAddrs {
  std::vector<SocketAddr> direct_addrs;
  SocketAddr relayed_addr;
  std::optional<SocketAddr> srflx4;
  std::optional<SocketAddr> srflx6;
  bool relay_tls = false;
  RelayTransport transport = RelayTransport::Udp;
  bool has_srflx() const { return srflx4.has_value() || srflx6.has_value(); }
};
GatherAddrs gather_addrs(const GatherResult& g);

// The TURN side of an established data plane, for a later move to a direct path.
struct TurnPathRecord {
  std::vector<SocketAddr> peer_candidates;
  GatherAddrs gather;
  std::shared_ptr<DatagramConn> direct_socket;
  std::shared_ptr<TurnClient> turn_client;
  bool has_srflx = false;
};
struct SharedTurnPath {
  std::mutex mu;
  std::optional<TurnPathRecord> record;  // empty: no TURN path
};

// The environment switches the choice reads: set means present with any value.
struct PathSwitches {
  bool force_tls = false;      // DORV_FORCE_TLS
  bool start_on_turn = false;  // DORV_LAB_START_ON_TURN
  static PathSwitches from_env();
};

struct PunchOrRelayInput {
  std::shared_ptr<DatagramConn> relay_conn;
  TurnKind kind = TurnKind::Udp;
  SocketAddr agent_relayed;
  std::vector<SocketAddr> agent_candidates;
  std::shared_ptr<DatagramConn> direct_conn;  // null: gathering found none
  GatherAddrs gather;
  std::shared_ptr<TurnClient> turn_client;
  DpSecret secret{};
  std::array<std::uint8_t, 32> device_key{};
  std::shared_ptr<const RawKeyIdentity> identity;
};

enum class PathKind { Direct, Relay };

struct PunchOrRelayResult {
  PathKind path = PathKind::Relay;
  std::shared_ptr<quic::QuicEndpoint> endpoint;
  std::shared_ptr<quic::QuicConnection> connection;
  std::string transport;
  std::optional<std::string> reason;
  std::optional<std::uint64_t> punch_ms;
  std::shared_ptr<SharedTraffic> traffic;
  DpSecret secret{};
  // Relay path only.
  std::shared_ptr<DatagramConn> relay_conn;
  std::optional<SocketAddr> agent_relayed;
  std::shared_ptr<SharedTurnPath> turn_path;
};

// The reason before any attempt, and whether a direct attempt runs.
struct DirectPlan {
  std::string reason;
  bool attempt = false;
};
DirectPlan plan_direct(const PathSwitches& sw, bool agent_has_candidates, bool has_direct_conn);

// What the direct attempt and the relay connect do; the real ones by default, tests put others in.
struct PathOps {
  std::function<boost::asio::awaitable<std::optional<SocketAddr>>(std::chrono::milliseconds,
                                                                   std::shared_ptr<DatagramConn>,
                                                                   std::vector<SocketAddr>, PunchToken)>
      punch;
  std::function<boost::asio::awaitable<dorv::Result<QuicLink>>(std::shared_ptr<DatagramConn>, SocketAddr,
                                                               std::array<std::uint8_t, 32>,
                                                               std::shared_ptr<const RawKeyIdentity>)>
      connect;
  std::function<boost::asio::awaitable<dorv::Result<void>>(std::shared_ptr<DatagramConn>, SocketAddr)> warmup;
  dorv::rt::Clock* clock = nullptr;
  static PathOps real();
};

boost::asio::awaitable<dorv::Result<PunchOrRelayResult>> punch_or_relay(PunchOrRelayInput in);
boost::asio::awaitable<dorv::Result<PunchOrRelayResult>> punch_or_relay(PunchOrRelayInput in, PathSwitches sw,
                                                                        PathOps ops);

// Waits for each endpoint to have no connection left (at most 2 s each), 50 ms more, then drops
// the relay (which closes it in the background).
boost::asio::awaitable<void> retire_relay(std::vector<std::shared_ptr<QuicEndpointHandle>> endpoints,
                                          TurnAllocation relay, dorv::rt::Clock& clock = dorv::rt::system_clock());

// Holds the relay of an established TURN data plane; dropping it retires the relay behind the
// endpoint (in the background when a runtime runs on this thread, else at once).
class RelayRetirement {
 public:
  RelayRetirement() = default;
  RelayRetirement(std::shared_ptr<QuicEndpointHandle> endpoint, TurnAllocation relay)
      : endpoint_(std::move(endpoint)), relay_(std::move(relay)) {}
  RelayRetirement(RelayRetirement&&) noexcept = default;
  RelayRetirement& operator=(RelayRetirement&&) noexcept = delete;
  ~RelayRetirement();

 private:
  std::shared_ptr<QuicEndpointHandle> endpoint_;
  TurnAllocation relay_;
};

}  // namespace dorv_turn
