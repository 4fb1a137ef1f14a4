// QUIC through a real coturn on loopback: the operator's endpoint on one TURN allocation, the
// device's on another, every datagram relayed by the server both ways.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/turn.hpp"
#include "dorv/turn/turn_udp.hpp"
#include "dorv/turn/udp_socket.hpp"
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

rt::Runtime& runtime() { return dorv_test::test_runtime(); }

// Suspends only the calling coroutine. The thread stays free, so relay and QUIC work goes on
// during the wait.
awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One end's path to the server. The allocation is made over the demux's turn_conn, so the two are
// kept and moved together.
struct Side {
  demux::Demux demux;
  TurnAllocation alloc;
};

// Any failing step returns its error, so a caller that gets a Side has a finished allocation in
// it.
awaitable<dorv::Result<Side>> make_side(std::string server) {
  auto target = parse_socket_addr(server);
  if (!target.ok()) co_return target.error();
  auto s = co_await bind_udp_any();
  if (!s.ok()) co_return s.error();
  // The demux comes first because the allocation request below travels through its turn_conn;
  // alloc stays empty until that succeeds.
  Side side{demux::spawn_demux(*s, *target), {}};
  auto alloc = co_await turn_allocate(side.demux.turn_conn, server,
                                      turn_config_from_urls({}, dorv_test::Coturn::kUser, dorv_test::Coturn::kPassword));
  if (!alloc) co_return std::move(alloc).error();
  side.alloc = std::move(alloc).value();
  co_return side;
}

// Each side sends to the other once so that both allocations hold a permission for the peer.
awaitable<void> permit(Side& a, Side& b) {
  const Bytes marker = {'p', 'e', 'r', 'm'};
  (void)co_await a.alloc.relay_conn->send_to(marker, b.alloc.relayed_addr);
  (void)co_await b.alloc.relay_conn->send_to(marker, a.alloc.relayed_addr);
  // Send results are ignored, so this pause is what gives the server time to handle both markers
  // before QUIC starts.
  co_await sleep(100ms);
}

// Serves one connection and one stream. It runs detached, so taking the endpoint by value keeps it
// alive for as long as the coroutine needs it.
awaitable<void> echo_device(std::shared_ptr<quic::QuicEndpoint> ep) {
  auto c = co_await ep->accept();
  if (!c) co_return;
  auto s = co_await c->accept_bi();
  if (!s.ok()) co_return;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    // Zero bytes means the peer ended its side; the echo then ends its own below, which is what
    // finishes the test's reader.
    if (!n.ok() || *n == 0) break;
    if (!(co_await (*s)->write_all(std::span<const std::uint8_t>(buf, *n))).ok()) break;
  }
  (void)co_await (*s)->shutdown_write();
  // Returning earlier would drop the stream and connection held here while echoed bytes may still
  // be on their way.
  co_await c->wait_closed();
}

// Both ends pin each other's key, and each sends through its own allocation to the other's relayed
// address. The device echoes one stream, and the operator compares the result with what it sent.
TEST(QuicCoturn, AStreamCrossesTwoAllocationsByteExact) {
  dorv_test::Coturn coturn;
  runtime().block_on(rt::spawn("test", [](std::string server) -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto op = co_await make_side(server);
    auto dev = co_await make_side(server);
    // The ASSERT macros use a plain return, which a coroutine cannot contain, hence an EXPECT
    // followed by co_return.
    EXPECT_TRUE(op.ok() && dev.ok());
    if (!op.ok() || !dev.ok()) co_return;
    co_await permit(*op, *dev);

    std::array<std::uint8_t, 32> seed{};
    seed.fill(21);
    auto device_id = RawKeyIdentity::from_ed25519_seed(seed).value();
    // The seed array is reused: all bytes 21 give the device's key, all bytes 22 the operator's,
    // the same on each run.
    seed.fill(22);
    auto operator_id = RawKeyIdentity::from_ed25519_seed(seed).value();
    auto cfg = std::make_shared<quic::ServerTlsConfig>();
    cfg->provider = CryptoProvider::create().value();
    cfg->identity = device_id;
    cfg->client_pin = std::make_shared<PinnedDeviceKey>(operator_id->spki(), cfg->provider);
    auto dev_ep = quic::QuicEndpoint::create(
        ex, TurnUdp::as_datagram_io(turn_relay_path(ex, dev->alloc.relay_conn, op->alloc.relayed_addr, std::nullopt)),
        cfg);
    // The device has to run beside this coroutine, which is about to wait for the handshake and
    // later for the echo.
    asio::co_spawn(ex, echo_device(dev_ep), asio::detached);

    auto op_ep = quic_client_config(ex, op->alloc.relay_conn, dev->alloc.relayed_addr, device_id->public_key(),
                                    operator_id)
                     .value();
    auto conn = co_await quic::quic_connect(op_ep);
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().joined());
    if (!conn.ok()) co_return;
    auto s = co_await (*conn)->open_bi();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    Bytes msg(2'000'000);
    // Neighbouring bytes differ, so shifted data shows up: i = 0, 1, 2, 3 gives 0, 16, 32, 49.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>((i * 131) >> 3);
    // The echo comes back while the rest still goes out: read and write side by side.
    Bytes back;
    auto reader = [](quic::QuicStream* st, Bytes* out) -> awaitable<void> {
      std::uint8_t buf[16384];
      for (;;) {
        auto n = co_await st->read_some(buf);
        if (!n.ok() || *n == 0) break;
        out->insert(out->end(), buf, buf + *n);
      }
    };
    using namespace asio::experimental::awaitable_operators;
    auto writer = [](quic::QuicStream* st, const Bytes* data) -> awaitable<void> {
      (void)co_await st->write_all(*data);
      (void)co_await st->shutdown_write();
      // The || below ends with whichever side finishes first and cancels the other. Without this
      // wait, a finished writer would cut off the reader with echo still to come.
      co_await sleep(std::chrono::hours(1));  // the reader decides when both are done
    };
    co_await (reader(s->get(), &back) || writer(s->get(), &msg));
    // Checked apart from the contents so that a short echo reports both lengths.
    EXPECT_EQ(back.size(), msg.size());
    EXPECT_TRUE(back == msg);
    // The byte counts cover the whole datagrams that crossed the relay.
    EXPECT_GT((*conn)->udp_totals().sent_bytes, msg.size());
    // These resets drop the smart pointers, stream first and endpoints last. The echo coroutine
    // holds references of its own, so the pause after them lets it see the close and finish.
    s->reset();
    conn->reset();
    op_ep.reset();
    dev_ep.reset();
    co_await sleep(100ms);
  }(coturn.v4())).join()).value();
}

}  // namespace
