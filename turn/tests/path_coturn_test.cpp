// punch_or_relay with its real parts: a device on loopback that punches and answers QUIC on its
// direct socket, and the TURN branch through a real coturn, with the relay released afterwards.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/turn.hpp"
#include "dorv/turn/turn_udp.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/warmup.hpp"
#include "dorv/turn/turn_config.hpp"
#include "support/coturn.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using asio::awaitable;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

rt::Runtime& runtime() { return dorv_test::one_worker_test_runtime(); }

// The coroutine runs as a task and the calling thread blocks until it has been joined, so whatever
// the test's lambda captured by reference stays alive for the whole run. Taking f by value matters
// too: a lambda coroutine reads its captures from the closure object, which has to outlive every
// suspension.
template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One end of a session. The demux splits a single UDP socket into a TURN connection and a direct
// connection, so the allocation and the punch share one local port.
struct Side {
  demux::Demux demux;
  TurnAllocation alloc;
  SocketAddr direct_addr;  // the socket's loopback address
};

// A bad server address or a refused allocation comes back as an error rather than a test failure,
// because one test expects a refusal. The server text is taken by value since it is used again
// after suspension points.
awaitable<dorv::Result<Side>> make_side(std::string server) {
  auto target = parse_socket_addr(server);
  if (!target.ok()) co_return target.error();
  asio::ip::udp::socket s(co_await asio::this_coro::executor, SocketAddr(asio::ip::address_v4::loopback(), 0));
  auto socket = std::make_shared<UdpSocket>(std::move(s));
  // The demux has to exist before the allocation: turn_allocate talks through its TURN connection,
  // so alloc starts empty and is filled in below.
  Side side{demux::spawn_demux(socket, *target), {}, *socket->local_addr()};
  auto alloc = co_await turn_allocate(side.demux.turn_conn, server,
                                      turn_config_from_urls({}, dorv_test::Coturn::kUser, dorv_test::Coturn::kPassword));
  if (!alloc) co_return std::move(alloc).error();
  side.alloc = std::move(alloc).value();
  co_return side;
}

// Fixed seeds give three different identities that are the same on each run. The operator expects
// `device`; `other_device` plays the peer that holds the wrong key.
struct Keys {
  std::shared_ptr<const RawKeyIdentity> device, other_device, op;
  Keys() {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(31);
    device = RawKeyIdentity::from_ed25519_seed(seed).value();
    seed.fill(32);
    other_device = RawKeyIdentity::from_ed25519_seed(seed).value();
    seed.fill(33);
    op = RawKeyIdentity::from_ed25519_seed(seed).value();
  }
};

// A QUIC server for the device over whichever connection is passed, direct or relayed. It pins the
// operator's key for the client, while its own identity is a parameter so that a test can present
// a key the operator does not expect.
std::shared_ptr<quic::QuicEndpoint> device_endpoint(const asio::any_io_executor& ex, std::shared_ptr<DatagramConn> conn,
                                                    SocketAddr peer, std::shared_ptr<const RawKeyIdentity> id,
                                                    const Keys& k) {
  auto cfg = std::make_shared<quic::ServerTlsConfig>();
  cfg->provider = CryptoProvider::create().value();
  cfg->identity = std::move(id);
  cfg->client_pin = std::make_shared<PinnedDeviceKey>(k.op->spki(), cfg->provider);
  return quic::QuicEndpoint::create(ex, TurnUdp::as_datagram_io(turn_relay_path(ex, std::move(conn), peer, std::nullopt)),
                                    cfg);
}

// Serves one connection and one stream, echoing until the reader reports zero bytes or an error.
// Shutting down the write side is what lets the other end's read loop finish.
awaitable<void> echo_device(std::shared_ptr<quic::QuicEndpoint> ep) {
  auto c = co_await ep->accept();
  if (!c) co_return;
  auto s = co_await c->accept_bi();
  if (!s.ok()) co_return;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    if (!n.ok() || *n == 0) break;
    if (!(co_await (*s)->write_all(std::span<const std::uint8_t>(buf, *n))).ok()) break;
  }
  (void)co_await (*s)->shutdown_write();
  // Staying here until the connection closes keeps this coroutine's hold on the endpoint and
  // connection while the last echoed bytes are still under way.
  co_await c->wait_closed();
}

// The device's half on its direct socket: punch toward the operator, then QUIC on that socket.
awaitable<void> device_direct(Side* dev, SocketAddr op_addr, DpSecret secret, std::shared_ptr<const RawKeyIdentity> id,
                              const Keys* k, std::shared_ptr<quic::QuicEndpoint>* keep) {
  std::vector<SocketAddr> cands{op_addr};
  // The punch must run at the same time as the operator's. Without an answer within one second no
  // endpoint is made, and the operator's direct connect would find nobody.
  auto found = co_await hole_punch(1s, dev->demux.direct_conn, cands, secret);
  if (!found) co_return;
  // QUIC goes over the same direct connection the punch used, toward the address it found, since
  // that is the path just shown to work.
  auto ep = device_endpoint(co_await asio::this_coro::executor, dev->demux.direct_conn, *found, id, *k);
  *keep = ep;
  co_await echo_device(ep);
}

// True only if the echo matches in length and content. A stream that cannot be opened or written
// gives false, and one that breaks off early gives a shorter `back`, hence also false.
awaitable<bool> echoes(const std::shared_ptr<quic::QuicConnection>& conn) {
  auto s = co_await conn->open_bi();
  if (!s.ok()) co_return false;
  // 10000 bytes do not fit one 4096-byte read, so the echo takes at least three reads (4096 + 4096
  // + 1808) and a lost or swapped piece shows up in the comparison.
  Bytes msg(10000);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
  if (!(co_await (*s)->write_all(msg)).ok()) co_return false;
  (void)co_await (*s)->shutdown_write();
  Bytes back;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    if (!n.ok() || *n == 0) break;
    back.insert(back.end(), buf, buf + *n);
  }
  co_return back == msg;
}

// Seen from the operator: connections, gathered addresses and identity come from `op`, and the
// agent fields from `dev`. The expected key is k.device in both tests, whatever key the device's
// direct endpoint really presents.
PunchOrRelayInput input(Side& op, Side& dev, const DpSecret& secret, const Keys& k) {
  PunchOrRelayInput in;
  in.relay_conn = op.alloc.relay_conn;
  in.kind = TurnKind::Udp;
  in.agent_relayed = dev.alloc.relayed_addr;
  in.agent_candidates = {dev.direct_addr};
  in.direct_conn = op.demux.direct_conn;
  in.gather.direct_addrs = {op.direct_addr};
  in.gather.relayed_addr = op.alloc.relayed_addr;
  in.turn_client = op.alloc.client;
  in.secret = secret;
  in.device_key = k.device->public_key();
  in.identity = k.op;
  return in;
}

TEST(PunchOrRelayReal, ADirectPathOnLoopbackCarriesAStream) {
  dorv_test::Coturn coturn;
  run([&]() -> awaitable<void> {
    Keys k;
    auto op = co_await make_side(coturn.v4());
    auto dev = co_await make_side(coturn.v4());
    if (!op.ok() || !dev.ok()) {
      ADD_FAILURE() << coturn.log();
      co_return;
    }
    const auto secret = random_secret();
    std::shared_ptr<quic::QuicEndpoint> dev_ep;
    // Started before the choice so that both ends punch together. The task holds pointers to dev,
    // k and dev_ep in this frame, which is why it is aborted at the end of the test.
    auto device = rt::spawn("device", device_direct(&*dev, op->direct_addr, secret, k.device, &k, &dev_ep));
    auto r = co_await punch_or_relay(input(*op, *dev, secret, k), PathSwitches{}, PathOps::real());
    if (!r.ok()) {
      ADD_FAILURE() << r.error().joined();
      co_return;
    }
    EXPECT_EQ(r->path, PathKind::Direct);
    EXPECT_EQ(r->transport, "udp4");
    // A reason explains why the direct path was not taken, so a direct result carries none.
    EXPECT_FALSE(r->reason);
    EXPECT_TRUE(r->punch_ms.has_value());
    EXPECT_TRUE(co_await echoes(r->connection));
    r->connection->close(0, "");
    device.abort();
  });
}

// The device's relay half: its own warm-up toward the operator, then QUIC on its relay.
awaitable<bool> device_relay(Side* dev, SocketAddr op_relayed, const Keys* k, std::shared_ptr<quic::QuicEndpoint>* keep) {
  // A TURN server drops packets from peers without a permission, so the device opens its relay
  // toward the operator's relayed address before any QUIC can arrive there.
  auto warmed = co_await permission_warmup(dev->alloc.relay_conn, op_relayed);
  if (!warmed.ok()) co_return false;
  auto ep = device_endpoint(co_await asio::this_coro::executor, dev->alloc.relay_conn, op_relayed, k->device, *k);
  *keep = ep;
  co_await echo_device(ep);
  co_return true;
}

TEST(PunchOrRelayReal, AnotherDeviceKeyOnTheDirectPathFallsBackToTheRelayWhichIsReleasedAfterwards) {
  // Both sides allocate as the same user, so a quota of two is used up by op and dev. A later
  // allocation can succeed only once one of them has been released.
  dorv_test::Coturn coturn({.user_quota = 2});
  run([&]() -> awaitable<void> {
    Keys k;
    auto op = co_await make_side(coturn.v4());
    auto dev = co_await make_side(coturn.v4());
    if (!op.ok() || !dev.ok()) {
      ADD_FAILURE() << coturn.log();
      co_return;
    }
    const auto secret = random_secret();
    // The direct socket presents another key; the relay the right one.
    std::shared_ptr<quic::QuicEndpoint> dev_direct_ep, dev_relay_ep;
    // Both halves of the device run side by side: the punch succeeds, but the key behind it is not
    // the one the operator pins.
    auto direct = rt::spawn("device", device_direct(&*dev, op->direct_addr, secret, k.other_device, &k, &dev_direct_ep));
    auto relay = rt::spawn("device relay", device_relay(&*dev, op->alloc.relayed_addr, &k, &dev_relay_ep));
    auto r = co_await punch_or_relay(input(*op, *dev, secret, k), PathSwitches{}, PathOps::real());
    if (!r.ok()) {
      ADD_FAILURE() << r.error().joined() << "\n" << coturn.log();
      co_return;
    }
    EXPECT_EQ(r->path, PathKind::Relay);
    // The reason covers a handshake that was refused as well as one that ran out of time; here the
    // punch worked and the key did not match.
    EXPECT_EQ(r->reason, "quic_timeout");
    EXPECT_EQ(r->transport, "udp4");
    EXPECT_EQ(r->agent_relayed, dev->alloc.relayed_addr);
    EXPECT_TRUE(co_await echoes(r->connection));

    // Both allocations use the quota; retiring the operator's frees a place on the server.
    auto third = co_await make_side(coturn.v4());
    EXPECT_FALSE(third.ok());
    r->connection->close(0, "");
    {
      // The retirement takes over the endpoint and the allocation, leaving op->alloc moved from.
      // The result's own handles are dropped while it still lives, and it goes last, at the
      // closing brace.
      RelayRetirement retire(r->endpoint, std::move(op->alloc));
      r->connection.reset();
      r->endpoint.reset();
    }
    dorv::Result<Side> again = dorv::Error("not tried");
    // The release reaches the server some time later, so the allocation is retried up to 50 times
    // with 100 ms before each try, about five seconds of waiting, ending at the first success.
    for (int i = 0; i < 50 && !again.ok(); ++i) {
      co_await sleep(100ms);
      again = co_await make_side(coturn.v4());
    }
    EXPECT_TRUE(again.ok()) << again.error().joined();
    direct.abort();
    relay.abort();
  });
}

}  // namespace
