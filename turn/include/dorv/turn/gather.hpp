// Gathering this side's addresses for a data-plane offer: over UDP against every UDP TURN server
// at once, or on the TLS path; the records it fills and the offer values computed from them (the
// peer environment and the candidate list).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/turn/dual.hpp"
#include "dorv/turn/local_addrs.hpp"
#include "dorv/turn/natprobe.hpp"
#include "dorv/turn/turn.hpp"
#include "dorv/turn/turn_config.hpp"

namespace dorv_turn {

using dorv_protocol::control::Candidate;
using dorv_protocol::control::PeerEnv;
using dorv_protocol::control::UdpReach;

// How the relay is reached; the names are those of the traces.
enum class RelayTransport { Udp, Udp443, Tls };
std::string_view relay_transport_name(RelayTransport t);

struct UdpGather {
  std::vector<SocketAddr> direct_addrs;  // host addresses with the socket's port, then `srflx`
  TurnAllocation relay;
  SocketAddr srflx;
  std::shared_ptr<DatagramConn> direct_conn;
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<NatSlot> nat_slot;
  V6Reach v6 = V6Reach::None;
  NetKind net = NetKind::Unknown;
};

struct GatherResult {
  std::vector<std::shared_ptr<UdpSocket>> sockets;
  std::vector<SocketAddr> direct_addrs;
  SocketAddr relayed_addr;
  std::optional<SocketAddr> srflx4;
  std::optional<SocketAddr> srflx6;
  bool relay_tls = false;
  TurnAllocation relay;
  std::shared_ptr<NatSlot> nat_slot = std::make_shared<NatSlot>();
  std::shared_ptr<DatagramConn> direct_conn;
  V6Reach v6 = V6Reach::None;
  NetKind net = NetKind::Unknown;
  RelayTransport transport = RelayTransport::Udp;
  UdpReach udp = UdpReach::Ok;
};

// ---- offer values

PeerEnv peer_env(const GatherResult& g);
std::vector<Candidate> local_candidates(const GatherResult& g);
// "192.0.2.1:3478" or "[2001:db8::1]:3478".
std::string candidate_text(const SocketAddr& a);
std::string peer_env_text(const PeerEnv& env);

// ---- UDP gathering

enum class GatherMode { V4, V6 };

// The first address of the mode's family for `server` (host ":" port).
boost::asio::awaitable<dorv::Result<SocketAddr>> resolve_turn_host(std::string server, GatherMode mode);

// The work on one resolved TURN server address.
boost::asio::awaitable<dorv::Result<UdpGather>> gather_udp(SocketAddr turn_server, const TurnSettings& settings);

struct DriverOutcome {
  dorv::Result<UdpGather> gather;
  bool is443 = false;
};
using DriverQueue = dorv::rt::Channel<DriverOutcome>;

// One TURN server: resolve (through the process-wide cache), gather, retry once on a stale cached
// address; sends exactly one outcome into `queue`.
boost::asio::awaitable<void> gather_driver(std::string server, bool is443, GatherMode mode, TurnSettings settings,
                                           std::shared_ptr<DriverQueue> queue);

struct GatherOutcome {
  std::optional<std::pair<UdpGather, bool>> udp;  // the first success with its is443
  std::optional<dual::Ipv6Side> ipv6;
};
// Every UDP server at once, one driver task each, and the IPv6 side meanwhile. Never fails.
boost::asio::awaitable<GatherOutcome> gather(std::vector<UdpServer> servers, const TurnSettings& settings);

GatherResult gather_result_udp(UdpGather u, bool is443);

// Applies DORV_DIRECT_FAMILY (exactly "4" or "6") and traces "gather done".
GatherResult finish_gather(GatherResult g);
// The family filter alone, with the variable's value (null when unset).
void apply_direct_family(GatherResult& g, const char* value);

// ---- TLS path

// The TLS TURN server: `default_turn_host` on port 443 unless a test set another.
struct TlsTurnServer {
  std::string host;
  std::uint16_t port = 443;
};
TlsTurnServer tls_turn_server();
void set_tls_turn_server(TlsTurnServer server);

// Connects to the TLS TURN server and allocates over the stream.
boost::asio::awaitable<dorv::Result<TurnAllocation>> turn_tls_allocate(const TurnSettings& settings);

// A direct UDP socket (or none: relay only) and this machine's addresses beside a TLS allocation.
boost::asio::awaitable<dorv::Result<GatherResult>> tls_path_direct_socket(TurnAllocation alloc);
// The same with the socket's bind given (tests pass a failed bind).
boost::asio::awaitable<GatherResult> tls_path_result(TurnAllocation alloc,
                                                      dorv::Result<std::shared_ptr<UdpSocket>> bound);

// Moves a UDP gather onto a TLS allocation; the UDP allocation lives on as its `previous`.
GatherResult gather_result_tls(GatherResult old, TurnAllocation tls);

// The whole TLS-path gather: TLS allocation and IPv6 side at once, then the direct socket.
boost::asio::awaitable<dorv::Result<GatherResult>> gather_tls(const TurnSettings& settings);

}  // namespace dorv_turn
