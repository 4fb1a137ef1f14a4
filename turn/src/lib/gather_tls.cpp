// Gathering on the TLS path: the relay over TURN over TLS, a bare direct UDP socket beside it,
// and moving an existing UDP gather onto a TLS relay.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>

#include "dorv/common/log.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/turn_tls.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
using asio::awaitable;

namespace {
// Held just while g_server is copied or replaced, never across a co_await.
std::mutex g_server_mu;
// Empty until set_tls_turn_server is called; tls_turn_server then answers with default_turn_host
// on port 443.
std::optional<TlsTurnServer> g_server;
}  // namespace

// Returns a copy, so a caller can suspend on the connect while another thread replaces the server.
TlsTurnServer tls_turn_server() {
  std::lock_guard lk(g_server_mu);
  if (g_server) return *g_server;
  return {std::string(default_turn_host), 443};
}

void set_tls_turn_server(TlsTurnServer server) {
  std::lock_guard lk(g_server_mu);
  g_server = std::move(server);
}

// Opens the TLS connection first and then runs the ordinary TURN allocation over it, naming the
// server by the address actually connected to. A failed connect ends it before any allocation is
// tried.
awaitable<dorv::Result<TurnAllocation>> turn_tls_allocate(const TurnSettings& settings) {
  auto server = tls_turn_server();
  auto conn = co_await turn_tls::connect(server.host, server.port);
  if (!conn) co_return std::move(conn).error();
  auto remote = (*conn)->remote_addr();
  auto alloc = co_await turn_allocate(*conn, format_socket_addr(*remote), settings);
  co_return alloc;
}

// Takes the bind outcome as a Result because a failed bind is no failure here: the gather then has
// a relay but no sockets, direct_conn or direct_addrs.
awaitable<GatherResult> tls_path_result(TurnAllocation alloc, dorv::Result<std::shared_ptr<UdpSocket>> bound) {
  GatherResult g;
  if (!bound) {
    DORV_LOG_DEBUG("dorv_turn", "no direct socket on the TLS path ({}); relay only", bound.error().message());
  } else {
    auto socket = *bound;
    auto local = socket->local_addr();
    if (local && local->port() != 0) {
      auto hosts = co_await local_ipv4_addrs();
      for (const auto& ip : hosts) g.direct_addrs.emplace_back(ip, local->port());
    }
    g.sockets = {socket};
    g.direct_conn = std::make_shared<SocketConn>(socket);
  }
  auto env = co_await local_iface_env();
  g.v6 = env.v6;
  g.net = env.net;
  // Must be read before the next line moves alloc away.
  g.relayed_addr = alloc.relayed_addr;
  g.relay = std::move(alloc);
  g.relay_tls = true;
  g.transport = RelayTransport::Tls;
  g.udp = UdpReach::Blocked;
  co_return g;
}

awaitable<dorv::Result<GatherResult>> tls_path_direct_socket(TurnAllocation alloc) {
  auto bound = co_await bind_udp_any();
  auto g = co_await tls_path_result(std::move(alloc), std::move(bound));
  co_return g;
}

// Swaps the relay and keeps the rest of the old gather, so its sockets and direct addresses stay
// in use. The old allocation lives on inside the new one as previous.
GatherResult gather_result_tls(GatherResult old, TurnAllocation tls) {
  // Has to come before old.relay is overwritten below, or the UDP allocation would be destroyed
  // instead of kept.
  tls.previous = std::make_unique<TurnAllocation>(std::move(old.relay));
  old.relayed_addr = tls.relayed_addr;
  old.relay = std::move(tls);
  old.relay_tls = true;
  old.transport = RelayTransport::Tls;
  return old;
}

awaitable<dorv::Result<GatherResult>> gather_tls(const TurnSettings& settings) {
  using namespace asio::experimental::awaitable_operators;
  // OpenSSL needs no provider installed first: its defaults load on first use.
  auto both = co_await (turn_tls_allocate(settings) && dual::gather_dual(settings.host));
  // Both sides have finished by now: a failed allocation comes back as a Result, not an exception,
  // so it does not cut the IPv6 gather short.
  auto& alloc = std::get<0>(both);
  if (!alloc) co_return std::move(alloc).error();  // the IPv6 side is dropped with it
  auto g = co_await tls_path_direct_socket(std::move(alloc).value());
  if (!g) co_return std::move(g).error();
  auto attached = dual::attach_ipv6_side(std::move(g).value(), std::move(std::get<1>(both)));
  co_return finish_gather(std::move(attached));
}

}  // namespace dorv_turn
