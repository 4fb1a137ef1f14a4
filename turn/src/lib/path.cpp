/*
 * Decides whether a session runs directly between the peers or through the TURN relay, and builds
 * the QUIC connection on the chosen path. A punch is tried first when the switches and candidates
 * allow it; if it finds an address and QUIC connects there in time, the direct path wins,
 * otherwise the same connect runs over the relay. Permission warm-up for the relay starts before
 * the punch so that a fallback loses little time. The result carries the reason the direct path
 * was not used, and on the relay path a record of the punch inputs. Releasing a replaced relay is
 * also handled here, after its endpoints go idle.
 */
#include "dorv/turn/path.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "dorv/common/log.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/turn_udp.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/warmup.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using dorv_protocol::control::NatClass;

DpSecret random_secret() {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. There is no way to go on without random bytes, hence the abort.
  if (sodium_init() < 0) {
    std::fputs("system RNG available\n", stderr);
    std::abort();
  }
  DpSecret s;
  randombytes_buf(s.data(), s.size());
  return s;
}

std::string encode_dp_secret(const DpSecret& secret) {
  // The length macro counts the terminating NUL: 16 bytes become 22 characters plus one. The 16
  // has to match the size of DpSecret, since sodium aborts the process if the buffer is too small.
  char out[sodium_base64_ENCODED_LEN(16, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(out, sizeof out, secret.data(), secret.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return out;
}

TurnKind turn_kind(RelayTransport t) {
  switch (t) {
    case RelayTransport::Udp:
      return TurnKind::Udp;
    case RelayTransport::Udp443:
      return TurnKind::Udp443;
    case RelayTransport::Tls:
      return TurnKind::Tls;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so the compiler
  // can warn when a new one is not handled.
  return TurnKind::Udp;
}

// The underscore keeps the port apart from the IP version: Udp443 over IPv6 gives udp443_6, plain
// Udp over IPv4 gives udp4.
std::string transport_label(TurnKind kind, bool is_ipv6) {
  std::string base = kind == TurnKind::Udp ? "udp" : kind == TurnKind::Udp443 ? "udp443_" : "tls";
  return base + (is_ipv6 ? "6" : "4");
}

// Only a punch timeout is rewritten, and one symmetric side is enough: kReasonPunchTimeout with
// SymRand on either end becomes kReasonSymmetricNat. Other reasons pass through, and no reason
// stays no reason.
std::optional<std::string> refine_fail_reason(const std::optional<std::string>& reason, NatClass mine,
                                              NatClass agents) {
  if (!reason) return std::nullopt;
  auto sym = [](NatClass c) { return c == NatClass::SymSeq || c == NatClass::SymRand; };
  if (*reason == kReasonPunchTimeout && (sym(mine) || sym(agents))) return std::string(kReasonSymmetricNat);
  return reason;
}

// Used for both paths, since it sees just a DatagramConn and a peer address. The returned link
// holds the endpoint beside the connection, so the caller takes over both together.
asio::awaitable<dorv::Result<QuicLink>> quic_connect(std::shared_ptr<DatagramConn> conn, SocketAddr peer,
                                                     std::array<std::uint8_t, 32> device_key,
                                                     std::shared_ptr<const RawKeyIdentity> identity) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoint = quic_client_config(ex, std::move(conn), peer, device_key, std::move(identity));
  if (!endpoint) co_return std::move(endpoint).error();
  auto connection = co_await quic::quic_connect(*endpoint);
  if (!connection) co_return std::move(connection).error();
  co_return QuicLink{std::move(endpoint).value(), std::move(connection).value()};
}

GatherAddrs gather_addrs(const GatherResult& g) {
  return GatherAddrs{.direct_addrs = g.direct_addrs,
                     .relayed_addr = g.relayed_addr,
                     .srflx4 = g.srflx4,
                     .srflx6 = g.srflx6,
                     .relay_tls = g.relay_tls,
                     .transport = g.transport};
}

PathSwitches PathSwitches::from_env() {
  return PathSwitches{.force_tls = std::getenv("DORV_FORCE_TLS") != nullptr,
                      .start_on_turn = std::getenv("DORV_LAB_START_ON_TURN") != nullptr};
}

// The order sets which reason is reported when several apply: forced TLS wins over the lab switch,
// which wins over missing candidates. When an attempt is planned, the reason is the punch timeout
// in advance, and it stands unless the attempt gets further.
DirectPlan plan_direct(const PathSwitches& sw, bool agent_has_candidates, bool has_direct_conn) {
  if (sw.force_tls) return {std::string(kReasonForcedTls), false};
  if (sw.start_on_turn) return {std::string(kReasonLab), false};
  if (!agent_has_candidates || !has_direct_conn) return {std::string(kReasonNoDirectCand), false};
  return {std::string(kReasonPunchTimeout), true};
}

// The real operations behind the seam that punch_or_relay works through; a test can pass its own
// set and clock instead.
PathOps PathOps::real() {
  PathOps ops;
  ops.punch = [](std::chrono::milliseconds t, std::shared_ptr<DatagramConn> c, std::vector<SocketAddr> cands,
                 PunchToken token) { return hole_punch(t, std::move(c), std::move(cands), token); };
  ops.connect = [](std::shared_ptr<DatagramConn> c, SocketAddr peer, std::array<std::uint8_t, 32> key,
                   std::shared_ptr<const RawKeyIdentity> id) {
    return quic_connect(std::move(c), peer, key, std::move(id));
  };
  ops.warmup = [](std::shared_ptr<DatagramConn> relay, SocketAddr peer) {
    return permission_warmup(std::move(relay), peer);
  };
  ops.clock = &dorv::rt::system_clock();
  return ops;
}

asio::awaitable<dorv::Result<PunchOrRelayResult>> punch_or_relay(PunchOrRelayInput in) {
  co_return co_await punch_or_relay(std::move(in), PathSwitches::from_env(), PathOps::real());
}

asio::awaitable<dorv::Result<PunchOrRelayResult>> punch_or_relay(PunchOrRelayInput in, PathSwitches sw, PathOps ops) {
  // A PathOps without a clock falls back to the system clock.
  auto& clock = ops.clock ? *ops.clock : dorv::rt::system_clock();
  // The warm-up runs beside the punch; only the relay path waits for it.
  auto warmup = dorv::rt::spawn("warmup task", ops.warmup(in.relay_conn, in.agent_relayed));

  auto plan = plan_direct(sw, !in.agent_candidates.empty(), in.direct_conn != nullptr);
  PunchOrRelayResult out;
  out.secret = in.secret;
  out.traffic = std::make_shared<SharedTraffic>();
  out.reason = plan.reason;
  if (plan.attempt) {
    const auto start = clock.now();
    // Server-reflexive addresses get the longer punch of 3 seconds; without them it gives up after
    // 1 second.
    const auto timeout = in.gather.has_srflx() ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(1000);
    auto found = co_await ops.punch(timeout, in.direct_conn, in.agent_candidates, in.secret);
    out.punch_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
    if (found) {
      // From here on the peer has been heard, so a failure is the QUIC handshake's and no longer
      // the punch's.
      out.reason = std::string(kReasonQuicTimeout);
      // Index 0 means the connect finished, well or badly, because its errors come back as a
      // Result; index 1 means the 3 seconds ran out. Whichever loses the race is cancelled.
      auto r = co_await (ops.connect(in.direct_conn, *found, in.device_key, in.identity) ||
                         clock.sleep_for(std::chrono::seconds(3)));
      if (r.index() == 0 && std::get<0>(r).ok()) {
        auto& link = *std::get<0>(r);
        dorv::log::event(dorv::log::Level::info, "dorv_turn", "operator: direct P2P",
                         {{"working", format_socket_addr(*found)}});
        out.path = PathKind::Direct;
        out.endpoint = std::move(link.endpoint);
        out.connection = std::move(link.connection);
        out.transport = transport_label(TurnKind::Udp, found->address().is_v6());
        // An empty reason marks the direct path; every relay result keeps one.
        out.reason.reset();
        out.traffic->record.on_direct = true;
        co_return out;  // the warm-up finishes by itself
      }
      if (r.index() == 0)
        dorv::log::event(dorv::log::Level::warn, "dorv_turn",
                         "direct connect failed (" + std::get<0>(r).error().joined() + "); using TURN relay");
      else
        dorv::log::event(dorv::log::Level::warn, "dorv_turn", "direct connect timed out; using TURN relay");
    }
  }

  // The relay connect must not start before the warm-up has ended, and a failed warm-up fails the
  // whole call, since no other path is left.
  auto warmed = co_await warmup.join();
  if (!warmed) co_return std::move(warmed).error();
  auto link = co_await ops.connect(in.relay_conn, in.agent_relayed, in.device_key, in.identity);
  if (!link) co_return std::move(link).error();
  dorv::log::event(dorv::log::Level::info, "dorv_turn", "operator: QUIC over TURN relay",
                   {{"relay", format_socket_addr(in.agent_relayed)}});
  out.path = PathKind::Relay;
  out.endpoint = std::move(link->endpoint);
  out.connection = std::move(link->connection);
  // The label follows the kind of relay in use and the IP version of the agent's relayed address,
  // not that of the local one.
  out.transport = transport_label(in.kind, in.agent_relayed.address().is_v6());
  out.relay_conn = in.relay_conn;
  out.agent_relayed = in.agent_relayed;
  out.turn_path = std::make_shared<SharedTurnPath>();
  // The candidates can be moved here because the punch was handed them as an lvalue, and nothing
  // below reads them again.
  out.turn_path->record = TurnPathRecord{.peer_candidates = std::move(in.agent_candidates),
                                         .gather = in.gather,
                                         .direct_socket = in.direct_conn,
                                         .turn_client = in.turn_client,
                                         .has_srflx = in.gather.has_srflx()};
  co_return out;
}

// Takes the endpoints and the allocation by value so that they stay alive while the coroutine is
// suspended. The clock is a reference and has to outlive it.
asio::awaitable<void> retire_relay(std::vector<std::shared_ptr<QuicEndpointHandle>> endpoints, TurnAllocation relay,
                                   dorv::rt::Clock& clock) {
  // Endpoints are waited for one after another, with 2 seconds for each, so two that never go idle
  // hold the relay for about 4 seconds. Null entries are skipped.
  for (auto& e : endpoints) {
    if (!e) continue;
    (void)co_await (e->wait_idle() || clock.sleep_for(std::chrono::seconds(2)));
  }
  // The relay stays up a further 50 ms after the last wait, even when there was no endpoint to
  // wait for.
  co_await clock.sleep_for(std::chrono::milliseconds(50));
  relay = TurnAllocation();  // closes the relay connection, then the client, in the background
}

RelayRetirement::~RelayRetirement() {
  // An empty or moved-out holder has nothing to retire and must not start a task.
  if (!relay_.relay_conn && !relay_.client) return;
  if (dorv::rt::Runtime::current()) {
    // A destructor cannot wait, so the endpoint and the relay are handed to a task that owns them
    // after this object is gone.
    std::vector<std::shared_ptr<QuicEndpointHandle>> endpoints{endpoint_};
    auto detached = dorv::rt::spawn("retire relay", retire_relay(std::move(endpoints), std::move(relay_)));
  }
  // Without a runtime the allocation is dropped here, with the holder.
}

}  // namespace dorv_turn
