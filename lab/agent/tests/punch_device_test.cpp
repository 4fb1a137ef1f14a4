// The device's half of the punch against the operator's punch_or_relay on loopback: the device
// punches with the same secret, serves QUIC on its direct socket, and a stream reaches its echo
// service over the direct path.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "punch_device.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

rt::Runtime& runtime() { return dorv_test::one_worker_test_runtime(); }

// The acceptor stays the caller's and must outlive this coroutine, which is why the test joins the
// echo task before `acc` goes out of scope. Errors arrive as values through `as_tuple`, so a
// failed accept ends the task quietly instead of throwing.
asio::awaitable<void> echo_once(asio::ip::tcp::acceptor* acc) {
  auto [aec, s] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
  if (aec) co_return;
  std::uint8_t buf[4096];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
  boost::system::error_code ignored;
  // Only the sending side is closed, after the client's own end was read, so the client gets the
  // echoed bytes first and then an end of stream. The error is ignored because the peer may
  // already be gone.
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<demux::Demux> loopback_demux() {
  asio::ip::udp::socket s(co_await asio::this_coro::executor, SocketAddr(asio::ip::address_v4::loopback(), 0));
  // No TURN server in this test: the TURN side points at a closed loopback port.
  co_return demux::spawn_demux(std::make_shared<UdpSocket>(std::move(s)),
                               SocketAddr(asio::ip::address_v4::loopback(), 9));
}

TEST(PunchDevice, TheOperatorsChoiceFindsTheDevicesDirectSocketAndAStreamReachesItsService) {
  runtime().block_on(rt::spawn("test", []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto echo = rt::spawn("echo", echo_once(&acc));

    auto op = co_await loopback_demux();
    auto dev = co_await loopback_demux();
    // Both sockets were bound to port 0, so their real addresses exist only now and have to be
    // read before either side is given the other's candidates.
    const SocketAddr op_addr = *op.socket->local_addr(), dev_addr = *dev.socket->local_addr();

    std::array<std::uint8_t, 32> op_seed{};
    // Two different fill bytes, 41 here and 42 for the device, give two distinct identities that
    // stay the same from run to run.
    op_seed.fill(41);
    auto op_id = RawKeyIdentity::from_ed25519_seed(op_seed).value();
    dorv_lab_agent::QuicDeviceOptions opts;
    opts.seed.bytes.fill(42);
    opts.operator_key = op_id->public_key();
    opts.secret = random_secret();
    opts.services.push_back({.name = "echo", .host = "127.0.0.1", .port = acc.local_endpoint().port()});
    auto device_key = RawKeyIdentity::from_ed25519_seed(opts.seed.bytes).value()->public_key();

    std::vector<std::string> lines;
    std::vector<SocketAddr> op_cands{op_addr};
    // The device runs as its own task because both sides have to probe at the same time. Its
    // status callback holds `lines` by reference, so `lines` has to live until the task is
    // aborted.
    auto device = rt::spawn("device", dorv_lab_agent::punch_and_serve_quic(
                                          dev.direct_conn, op_cands, 1s, opts,
                                          [&lines](std::string_view l) { lines.emplace_back(l); }));

    PunchOrRelayInput in;
    in.relay_conn = op.turn_conn;
    in.agent_relayed = SocketAddr(asio::ip::address_v4::loopback(), 9);
    in.agent_candidates = {dev_addr};
    in.direct_conn = op.direct_conn;
    // The same secret serves twice: both sides punch with it, and the stream preamble below
    // carries it to the device.
    in.secret = opts.secret;
    in.device_key = device_key;
    in.identity = op_id;
    auto r = co_await punch_or_relay(in, PathSwitches{}, PathOps::real());
    // A failure is recorded and followed by `co_return`, since the ASSERT macros use a plain
    // `return`, which a coroutine does not allow.
    if (!r.ok()) {
      ADD_FAILURE() << r.error().joined();
      co_return;
    }
    EXPECT_EQ(r->path, PathKind::Direct);
    EXPECT_EQ(r->transport, "udp4");
    // The emptiness test comes first so that `lines[0]` is read only when there is a line.
    EXPECT_TRUE(!lines.empty() && lines[0] == "punch " + format_socket_addr(op_addr));

    auto s = co_await r->connection->open_bi();
    if (!s.ok()) {
      ADD_FAILURE() << s.error().joined();
      co_return;
    }
    // The message is far larger than the 4096-byte buffers, so it crosses in many pieces. The
    // pattern wraps at a byte: index 20 gives 260, stored as 4.
    Bytes msg(50000);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 13);
    // The preamble leads the payload in one buffer. It must not come back, so the reply is
    // compared with `msg` alone.
    auto out = quic::stream_preamble(opts.secret, "echo");
    out.insert(out.end(), msg.begin(), msg.end());
    EXPECT_TRUE((co_await (*s)->write_all(out)).ok());
    (void)co_await (*s)->shutdown_write();
    Bytes back;
    std::uint8_t buf[4096];
    for (;;) {
      auto n = co_await (*s)->read_some(buf);
      if (!n.ok() || *n == 0) break;
      back.insert(back.end(), buf, buf + *n);
    }
    EXPECT_TRUE(back == msg) << back.size();
    r->connection->close(0, "");
    EXPECT_TRUE((co_await echo.join()).ok());
    // The echo task ends with its one connection and can be joined, while the device task is still
    // serving and has to be stopped.
    device.abort();
    // The operator's warm-up task runs on by itself for its 3 s window; let it end before the
    // test's runtime goes away (cancelled at shutdown it leaves its demultiplexer's queues behind).
    asio::steady_timer t(ex, 3s);
    co_await t.async_wait(asio::use_awaitable);
  }()).join()).value();
}

}  // namespace
