// The operator's side of a QUIC data plane as a port forward, for bench/quic_path.sh: a local TCP
// listener whose every connection becomes one stream (with its preamble) to the lab agent's QUIC
// port. The endpoint runs on the main thread; each local connection and its pump on a worker home,
// so the local socket's calls run beside the packet work (the pump hands buffers across).
//
//   bench_quic_tunnel PEER_PORT DEVICE_KEY SECRET_B64 SERVICE LISTEN_PORT [TURN_SERVER | datagram-conn]
//
// With TURN_SERVER (IP:PORT of the lab coturn) the connection runs through an allocation there;
// with "datagram-conn" it runs direct over a UDP socket wrapped as the transport's datagram
// connection, as a session's direct path does (without: over the endpoint's own UDP socket).
// Prints "handshake <microseconds>" and "listening", then serves until killed; each accepted
// connection prints the QUIC connection's datagram totals so far ("datagrams sent N received M").
#include <netinet/in.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dorv/protocol/control/signed.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/turn/quic_protect.hpp"
#include "dorv/turn/turn.hpp"
#include "dorv/turn/turn_udp.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/turn_config.hpp"
#include "dorv/session/tcp_stream.hpp"
#include "dorv/session/opkey.hpp"

namespace asio = boost::asio;
using namespace dorv_turn;

namespace {

quic::Address v4(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return quic::Address::from(reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

asio::awaitable<int> run(std::uint16_t peer, std::array<std::uint8_t, 32> device_key, std::array<std::uint8_t, 16> secret,
                         std::string service, std::uint16_t listen_port, std::string turn_server) {
  auto ex = co_await asio::this_coro::executor;
  auto id = RawKeyIdentity::from_ed25519_seed(dorv_session::opkey::Seed::random().bytes);
  dorv::Result<std::shared_ptr<quic::QuicEndpoint>> ep = dorv::Error("no endpoint");
  std::optional<demux::Demux> dmx;
  std::optional<TurnAllocation> alloc;
  if (turn_server == "datagram-conn") {
    // The direct path as a session makes it: QUIC over the direct side of the demultiplexer on
    // the gathered socket (the endpoint reads that socket itself and sends offloaded batches on
    // it). Nothing comes from or goes to the TURN server named here: no TURN client is made.
    auto sock = co_await bind_udp_any();
    if (!sock.ok()) co_return 1;
    dmx.emplace(demux::spawn_demux(*sock, SocketAddr(asio::ip::address_v4::loopback(), 1)));
    ep = quic_client_config(ex, dmx->direct_conn, SocketAddr(asio::ip::address_v4::loopback(), peer), device_key, *id);
  } else if (turn_server.empty()) {
    auto io = quic::udp_datagram_io(ex, v4(0));
    if (!io.ok()) {
      std::fprintf(stderr, "%s\n", io.error().joined().c_str());
      co_return 1;
    }
    ep = quic::quic_client_config(ex, std::move(*io), v4(peer), device_key, *id);
  } else {
    auto target = parse_socket_addr(turn_server);
    auto sock = co_await bind_udp_any();
    if (!target.ok() || !sock.ok()) co_return 1;
    dmx.emplace(demux::spawn_demux(*sock, *target));
    auto a = co_await turn_allocate(dmx->turn_conn, turn_server, turn_config_from_urls({}, "dorv-test", "dorv-test-secret"));
    if (!a.ok()) {
      std::fprintf(stderr, "%s\n", a.error().joined().c_str());
      co_return 1;
    }
    alloc.emplace(std::move(*a));
    ep = quic_client_config(ex, alloc->relay_conn, SocketAddr(asio::ip::address_v4::loopback(), peer), device_key, *id);
  }
  if (!ep.ok()) co_return 1;
  // dorv's QUIC handshakes come after its relay connection, whose TLS has set up OpenSSL's cipher
  // lookup already; a fresh benchmark process would otherwise time that one-off set-up (about 2 ms)
  // as part of the handshake, where the header masks first reach for it.
  quic::prepare_packet_ciphers();
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = co_await quic::quic_connect(*ep);
  const auto t1 = std::chrono::steady_clock::now();
  if (!conn.ok()) {
    std::fprintf(stderr, "%s\n", conn.error().joined().c_str());
    co_return 1;
  }
  std::printf("handshake %lld\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(t1 - t0).count()));
  auto preamble = std::make_shared<const std::vector<std::uint8_t>>(quic::stream_preamble(secret, service));
  auto dp = std::make_shared<DataPlane>();
  asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), listen_port));
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    // Each local connection lives on a worker home apart from the endpoint's thread, so its socket
    // calls run beside the sealing and not in turn with it.
    auto local_ex = dorv::rt::Runtime::current()->next_home();
    auto [ec, sock] = co_await acc.async_accept(local_ex, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return 1;
    // The connection's datagrams so far, so that a run can tell the data packets from the
    // acknowledgements that came back for them.
    const auto counts = (*conn)->udp_counts();
    std::printf("datagrams sent %llu received %llu\n", static_cast<unsigned long long>(counts.sent),
                static_cast<unsigned long long>(counts.received));
    std::fflush(stdout);
    asio::co_spawn(local_ex, quic::stream_pump(*conn, preamble, dorv_session::tcp_local_stream(std::move(sock)),
                                         OpenStreamGuard(dp)),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: bench_quic_tunnel PEER_PORT DEVICE_KEY SECRET SERVICE LISTEN_PORT [TURN_SERVER]\n");
    return 2;
  }
  auto key = dorv_protocol::control::decode_b64url(argv[2]);
  auto sec = dorv_protocol::control::decode_b64url(argv[3]);
  if (!key || key->size() != 32 || !sec || sec->size() != 16) return 2;
  std::array<std::uint8_t, 32> k{};
  std::copy(key->begin(), key->end(), k.begin());
  std::array<std::uint8_t, 16> s{};
  std::copy(sec->begin(), sec->end(), s.begin());
  const std::string turn_server = argc > 6 ? argv[6] : "";
  // DORV_BENCH_SEAL_APART=1: application packets sealed (and sent) on a thread apart from the
  // endpoint's; =0: on the endpoint's; unset: as the machine's load chooses.
  if (const char* v = std::getenv("DORV_BENCH_SEAL_APART")) quic::set_seal_apart(std::string_view(v) == "1");
  // DORV_BENCH_OPEN_APART=1: received application packets opened on a thread apart from the
  // endpoint's; =0: on the endpoint's; unset: as the machine's load chooses.
  if (const char* v = std::getenv("DORV_BENCH_OPEN_APART")) quic::set_open_apart(std::string_view(v) == "1");
  auto rt = dorv::rt::Runtime::build({.worker_threads = 1});
  if (!rt.ok()) return 1;
  return (*rt)->block_on(run(static_cast<std::uint16_t>(std::atoi(argv[1])), k, s, argv[4],
                             static_cast<std::uint16_t>(std::atoi(argv[5])), turn_server));
}
