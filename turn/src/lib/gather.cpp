/*
 * Finds the addresses a peer can be reached on and allocates a relay on a TURN server. One driver
 * task per server resolves the host through the shared address cache, runs the UDP gather and
 * posts its outcome to a bounded queue. The gather takes the first success from that queue and
 * pairs it with the result of the dual gather. A winning UDP gather can then be turned into a
 * general result, filtered by address family, and read out as candidates or as a description of
 * the network environment.
 */
#include "dorv/turn/gather.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>

#include "dorv/common/log.hpp"
#include "dorv/common/or_error.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/addr_cache.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
using asio::awaitable;
using dorv_protocol::control::CandidateKind;
using dorv_protocol::control::CandidateTransport;
using namespace std::chrono_literals;

std::string_view relay_transport_name(RelayTransport t) {
  switch (t) {
    case RelayTransport::Udp: return "Udp";
    case RelayTransport::Udp443: return "Udp443";
    case RelayTransport::Tls: return "Tls";
  }
  return "Udp";
}

std::string candidate_text(const SocketAddr& a) { return format_socket_addr(a); }

namespace {

// The entries of `direct_addrs` that hold the reflexive addresses: the last occurrence of each.
std::vector<bool> reflexive_entries(const GatherResult& g) {
  std::vector<bool> refl(g.direct_addrs.size(), false);
  for (const auto* s : {&g.srflx4, &g.srflx6}) {
    if (!*s) continue;
    // Searching from the end matters when a host address equals the reflexive one. gather_udp
    // appends the reflexive address last, so for the list A, A only the second entry is marked and
    // the first still counts as a host.
    for (std::size_t i = g.direct_addrs.size(); i-- > 0;)
      if (g.direct_addrs[i] == **s) {
        refl[i] = true;
        break;
      }
  }
  return refl;
}

}  // namespace

PeerEnv peer_env(const GatherResult& g) {
  PeerEnv env;
  // A reflexive IPv6 address shows that a server was reached over IPv6, so it overrides what the
  // interfaces suggested.
  env.v6 = g.srflx6 ? V6Reach::Reachable : g.v6;
  env.net = g.net;
  env.udp = g.udp;
  auto refl = reflexive_entries(g);
  std::vector<IpAddr> hosts;
  for (std::size_t i = 0; i < g.direct_addrs.size(); ++i) {
    if (g.direct_addrs[i].address().is_v6()) ++env.c6;
    if (!refl[i]) hosts.push_back(g.direct_addrs[i].address());
  }
  // The probe runs detached, so this uses whatever the slot holds at the time of the call. Without
  // a slot a default NatResult is used.
  env.nat = classify_nat(g.srflx4, hosts, g.nat_slot ? g.nat_slot->read() : NatResult{});
  return env;
}

std::vector<Candidate> local_candidates(const GatherResult& g) {
  auto refl = reflexive_entries(g);
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < g.direct_addrs.size(); ++i) {
    const auto& a = g.direct_addrs[i];
    // The address class fills the upper bits and the list position counts down in the lower 16.
    // Class 2 at index 1 gives 131072 + 65535 - 1 = 196606. Capping the index at 65535 stops a
    // long list from borrowing from the class part.
    auto p = static_cast<std::uint32_t>(ip_class(a.address())) * 65536u + 65535u -
             static_cast<std::uint32_t>(std::min<std::size_t>(i, 65535));
    out.push_back({candidate_text(a), refl[i] ? CandidateKind::Srflx : CandidateKind::Host, CandidateTransport::Udp, p});
  }
  out.push_back({candidate_text(g.relayed_addr), CandidateKind::Relay,
                 g.relay_tls ? CandidateTransport::Tls : CandidateTransport::Udp, 0});
  return out;
}

std::string peer_env_text(const PeerEnv& env) {
  // These tables are indexed by the enum's numeric value, so their order must follow the enum
  // declarations, and a new enumerator needs an entry here.
  static constexpr const char* v6[] = {"none", "addr", "reachable"};
  static constexpr const char* net[] = {"ethernet", "wifi", "cellular", "vpn", "container", "unknown"};
  static constexpr const char* nat[] = {"none", "nat", "sym_seq", "sym_rand", "cgnat", "unknown"};
  static constexpr const char* udp[] = {"ok", "p443", "blocked"};
  return fmt::format("v6={} net={} nat={} udp={} c6={}", v6[int(env.v6)], net[int(env.net)], nat[int(env.nat)],
                     udp[int(env.udp)], env.c6);
}

namespace {

std::string addrs_text(const std::vector<SocketAddr>& list) {
  std::string s = "[";
  for (std::size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + format_socket_addr(list[i]);
  return s + "]";
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The host part of "host:port" (before the last colon; all of it without one).
std::string host_part(const std::string& text) {
  auto c = text.rfind(':');
  return c == std::string::npos ? text : text.substr(0, c);
}

}  // namespace

awaitable<dorv::Result<SocketAddr>> resolve_turn_host(std::string server, GatherMode mode) {
  auto c = server.rfind(':');
  std::string host = c == std::string::npos ? server : server.substr(0, c);
  std::string port = c == std::string::npos ? "" : server.substr(c + 1);
  // The resolver wants a bare IPv6 literal, so the brackets that set it apart from the port are
  // removed.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple delivers a failure as an error code rather than an exception, so it can be returned
  // as a Result.
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return io_error(ec, "resolve TURN host " + server);
  // Takes the first address of the wanted family; an answer with only the other family ends in the
  // error below.
  for (const auto& e : results)
    if (e.endpoint().address().is_v6() == (mode == GatherMode::V6)) co_return e.endpoint();
  co_return dorv::Error(fmt::format("no IPv{} address for TURN host {}", mode == GatherMode::V6 ? 6 : 4, server));
}

// Runs one complete gather over a single new socket: a binding request to learn the reflexive
// address, then a relay allocation, then the local addresses. The settings are held by reference
// across suspensions, so the caller must keep them alive until this finishes.
awaitable<dorv::Result<UdpGather>> gather_udp(SocketAddr turn_server, const TurnSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  const bool v4 = turn_server.address().is_v4();
  std::shared_ptr<UdpSocket> socket;
  if (v4) {
    DORV_CO_TRY_AS(socket, co_await bind_udp_any());
  } else {
    DORV_CO_TRY_AS(socket, co_await dual::bind_udp6_any());
  }
  DORV_CO_TRY_AS(auto local, socket->local_addr());
  // The demux shares the socket between the TURN client and direct traffic. Both therefore use the
  // same local port, which is what makes the reflexive address learned by the client valid for
  // direct traffic too.
  auto dm = demux::spawn_demux(socket, turn_server);
  std::string server_text = format_socket_addr(turn_server);
  TurnClientConfig cfg{.stun_server = server_text,
                       .turn_server = server_text,
                       .username = settings.username,
                       .password = settings.credential,
                       .realm = "",
                       .software = "dorv",
                       .rto = std::chrono::milliseconds(0),
                       .conn = dm.turn_conn};
  DORV_CO_TRY_AS(auto client, TurnClient::create(std::move(cfg)));
  auto nat_slot = std::make_shared<NatSlot>();

  // Steps after the client exists: a failure closes the client before it ends the gather.
  std::optional<dorv::Error> failure;
  SocketAddr srflx;
  std::shared_ptr<RelayConn> relay;
  SocketAddr relayed;
  // From here on, each step runs only while failure is empty, so the first error is the one
  // returned.
  if (auto l = client->listen(); !l) failure = std::move(l).error();
  if (!failure) {
    // The request races a timer, and index 0 means the request finished first. A timeout and a
    // failed request both end in the same unreachable error.
    auto bind = co_await (client->send_binding_request() || sleep_for(1500ms));
    if (bind.index() != 0 || !std::get<0>(bind).ok())
      failure = dorv::Error("UDP TURN unreachable (STUN binding timed out)");
    else
      srflx = *std::get<0>(bind);
  }
  // The probe starts only after the binding has succeeded, and only for IPv4. It is not awaited,
  // so it does not delay the allocation, and its shared pointers keep the socket and slot alive
  // after this coroutine returns.
  if (!failure && v4) {
    auto turn_host = host_part(settings.host);
    natprobe::ProbeInput in{turn_host, turn_host_ports(turn_udp_servers(settings), turn_host), turn_server, socket,
                            dm.waiters, nat_slot};
    auto detached = dorv::rt::spawn("nat probe", natprobe::nat_probe(std::move(in)));
  }
  if (!failure) {
    // Together with the binding limit, the two network waits take at most about 4.5 seconds.
    auto alloc = co_await (client->allocate() || sleep_for(3000ms));
    if (alloc.index() != 0) {
      failure = dorv::Error("TURN allocate timed out");
    } else if (!std::get<0>(alloc).ok()) {
      failure = std::move(std::get<0>(alloc)).error();
    } else {
      relay = std::move(std::get<0>(alloc)).value();
      auto r = relay->local_addr();
      if (r)
        relayed = *r;
      else
        failure = std::move(r).error();
    }
  }
  if (failure) {
    // The close is awaited here because a destructor could not wait for it.
    auto closed = co_await client->close();
    (void)closed;
    co_return std::move(*failure);
  }

  UdpGather u;
  std::vector<IpAddr> hosts;
  if (v4)
    hosts = co_await local_ipv4_addrs();
  else
    hosts = local_ipv6_addrs();
  // The socket is bound to any address, so each local address is paired with the same port: two
  // interfaces and local port 50000 give two entries ending in 50000.
  for (const auto& ip : hosts) u.direct_addrs.emplace_back(ip, local.port());
  // The reflexive address must stay last, because reflexive_entries identifies it by its last
  // occurrence.
  u.direct_addrs.push_back(srflx);
  dorv::log::event(dorv::log::Level::debug, "dorv_turn", "gather_udp: UDP TURN reachable",
                   {{"server", server_text}, {"srflx", format_socket_addr(srflx)}, {"direct", addrs_text(u.direct_addrs)}});
  auto env = co_await local_iface_env();
  u.relay = TurnAllocation(relayed, client, relay);
  u.srflx = srflx;
  u.direct_conn = dm.direct_conn;
  u.socket = socket;
  u.nat_slot = nat_slot;
  u.v6 = env.v6;
  u.net = env.net;
  co_return u;
}

namespace {

// The outcome of one driver: the first gather on a cached address, and a second one when the
// cached address turned out stale.
awaitable<dorv::Result<UdpGather>> drive(const std::string& server, GatherMode mode, const TurnSettings& settings) {
  auto& cache = resolved_addr_cache();
  auto key = ResolvedAddrCache::key(server, mode == GatherMode::V6);
  auto cached = cache.lookup(key);
  if (!cached) {
    auto addr = co_await resolve_turn_host(server, mode);
    if (!addr) co_return std::move(addr).error();
    cache.store(key, *addr);
    auto r = co_await gather_udp(*addr, settings);  // a failure keeps the fresh entry
    co_return r;
  }
  auto first = co_await gather_udp(*cached, settings);
  if (first) co_return first;
  // Dropped before resolving again, so that a failed lookup does not leave the stale address for
  // the next driver.
  cache.remove(key);
  auto fresh = co_await resolve_turn_host(server, mode);
  if (!fresh) co_return std::move(fresh).error();
  cache.store(key, *fresh);
  // The same address again means the cache was not at fault, so the first error is returned
  // without a second attempt. If A failed and the lookup now gives B, the gather below tries B.
  if (*fresh == *cached) co_return first;
  DORV_LOG_INFO("dorv_turn", "cached TURN address for {} was stale; retrying UDP via {}", server,
                format_socket_addr(*fresh));
  auto second = co_await gather_udp(*fresh, settings);
  co_return second;
}

// The first success among up to n outcomes; then nobody takes the later ones.
awaitable<std::optional<std::pair<UdpGather, bool>>> first_success(std::shared_ptr<DriverQueue> q, std::size_t n) {
  std::optional<std::pair<UdpGather, bool>> won;
  // Each driver posts one outcome, so n receives cover them all. With n of 0 the loop is skipped
  // and the result is empty.
  for (std::size_t i = 0; i < n; ++i) {
    auto item = co_await q->recv();
    if (!item) break;
    if (item->gather.ok()) {
      won.emplace(std::move(item->gather).value(), item->is443);
      break;
    }
  }
  q->close();  // a later driver's outcome (with its allocation) is released by that driver
  co_return won;
}

}  // namespace

// Server and settings are taken by value because this task can outlive the gather call that
// spawned it, which returns without waiting for slower drivers. The nested coroutines refer to
// these copies.
awaitable<void> gather_driver(std::string server, bool is443, GatherMode mode, TurnSettings settings,
                              std::shared_ptr<DriverQueue> queue) {
  auto outcome = co_await drive(server, mode, settings);
  if (!outcome.ok())
    dorv::log::event(dorv::log::Level::debug, "dorv_turn", "UDP gather failed: " + outcome.error().message(),
                     {{"hostport", server}});
  DriverOutcome item{std::move(outcome), is443};
  bool sent = co_await queue->send(std::move(item));
  (void)sent;  // a closed queue drops it
}

awaitable<GatherOutcome> gather(std::vector<UdpServer> servers, const TurnSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  std::size_t n = servers.size();
  // One slot per driver means no send has to wait for room. The minimum of 1 keeps the capacity
  // valid when the server list is empty.
  auto queue = DriverQueue::bounded(std::max<std::size_t>(n, 1));
  for (const auto& s : servers) {
    auto detached = dorv::rt::spawn("gather driver", gather_driver(s.server, s.is443, GatherMode::V4, settings, queue));
  }
  // The && waits for both sides, so an early UDP success is still held until the dual gather ends.
  // The drivers run alongside it and feed the queue meanwhile.
  auto both = co_await (first_success(queue, n) && dual::gather_dual(settings.host));
  GatherOutcome out;
  out.udp = std::move(std::get<0>(both));
  out.ipv6 = std::move(std::get<1>(both));
  co_return out;
}

GatherResult gather_result_udp(UdpGather u, bool is443) {
  GatherResult g;
  g.sockets = {u.socket};
  g.direct_addrs = std::move(u.direct_addrs);
  // The relayed address is read before the next line moves the allocation out of u.
  g.relayed_addr = u.relay.relayed_addr;
  g.relay = std::move(u.relay);
  g.nat_slot = u.nat_slot;
  g.direct_conn = u.direct_conn;
  g.v6 = u.v6;
  g.net = u.net;
  // The server's family decides which reflexive field is filled; the other stays empty, and
  // peer_env and reflexive_entries rely on that.
  if (u.srflx.address().is_v4())
    g.srflx4 = u.srflx;
  else
    g.srflx6 = u.srflx;
  g.relay_tls = false;
  g.transport = is443 ? RelayTransport::Udp443 : RelayTransport::Udp;
  g.udp = is443 ? UdpReach::P443 : UdpReach::Ok;
  return g;
}

// Restricts direct addresses to one family when the value is exactly "4" or "6"; null or other
// text changes nothing. The relay is not filtered, so a relay candidate remains even if no direct
// address is left.
void apply_direct_family(GatherResult& g, const char* value) {
  if (!value) return;
  std::string_view v(value);
  if (v != "4" && v != "6") return;
  bool keep_v6 = v == "6";
  std::erase_if(g.direct_addrs, [&](const SocketAddr& a) { return a.address().is_v6() != keep_v6; });
  // The other family's reflexive address goes too; a leftover IPv6 one would make peer_env report
  // IPv6 as reachable.
  if (keep_v6)
    g.srflx4.reset();
  else
    g.srflx6.reset();
}

GatherResult finish_gather(GatherResult g) {
  // The filter runs before the log so that the logged environment matches the result handed back.
  apply_direct_family(g, std::getenv("DORV_DIRECT_FAMILY"));
  if (dorv::log::enabled(dorv::log::Level::debug, "dorv_turn"))
    dorv::log::event(dorv::log::Level::debug, "dorv_turn", "gather done",
                     {{"env", peer_env_text(peer_env(g))}, {"relay", std::string(relay_transport_name(g.transport))}});
  return g;
}

}  // namespace dorv_turn
