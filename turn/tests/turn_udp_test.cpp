// QUIC's datagram path over a datagram connection: the local-address rules, the source override,
// the read loop's error handling, and a whole QUIC connection over two linked in-memory
// connections (as it runs through a TURN relay).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/turn/turn_udp.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using asio::awaitable;

// The runtime is built by the static local's initializer on the first call, so the tests in this
// binary that call it share one instance with two workers. A test must therefore leave no reader
// waiting on it once it is done.
rt::Runtime& runtime() {
  static auto r = [] {
    auto built = rt::Runtime::build({.worker_threads = 2});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

// The family follows the text, so "2001:db8::7" gives an IPv6 address. make_address throws on text
// that is not an address.
SocketAddr addr(const char* ip, std::uint16_t port) { return SocketAddr(asio::ip::make_address(ip), port); }

// Received items are scripted: a datagram, or an error of a kind. Sent datagrams go to `peer`'s
// inbox when linked, else to `sent`.
struct FakeConn final : DatagramConn {
  // When error is set, recv_from returns it and ignores data and from, so error items leave both
  // empty.
  struct In {
    std::vector<std::uint8_t> data;
    SocketAddr from;
    std::optional<dorv::Error> error;
  };
  // Unbounded, so a test can queue its whole script before the code under test starts to read.
  std::shared_ptr<rt::Channel<In>> inbox = rt::Channel<In>::unbounded();
  // Left empty, it makes local_addr() fail, which is how the first two address cases get a
  // wildcard address.
  std::optional<SocketAddr> local;
  // The source stamped on datagrams handed to the peer. It is separate from local, so a test that
  // links two connections sets both to the same value.
  SocketAddr self = addr("10.0.0.1", 4000);
  // Not owned. Linked connections point at each other, so both links have to be cleared before
  // either object goes away.
  FakeConn* peer = nullptr;
  std::vector<std::pair<std::vector<std::uint8_t>, SocketAddr>> sent;

  awaitable<dorv::Result<void>> connect(SocketAddr) override { co_return dorv::Result<void>(); }
  awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t>) override { co_return dorv::Error("unused"); }
  // Suspends until an item is queued. A closed and drained inbox yields kConnClosed, so closing it
  // is the way to end a waiting read.
  awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) override {
    auto in = co_await inbox->recv();
    if (!in) co_return io_error("closed", kConnClosed);
    if (in->error) co_return *in->error;
    // Limits the copy to the caller's buffer. A longer datagram is cut and its tail lost, as with
    // a UDP socket.
    const std::size_t n = std::min(buf.size(), in->data.size());
    std::copy_n(in->data.begin(), n, buf.begin());
    co_return Received{n, in->from};
  }
  awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t>) override { co_return dorv::Error("unused"); }
  // When linked, the destination is ignored: the data goes to the peer whatever address was asked
  // for. Only the unlinked branch records the address. Both report the full size as sent.
  awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override {
    if (peer) {
      In in{std::vector<std::uint8_t>(data.begin(), data.end()), self, std::nullopt};
      (void)peer->inbox->try_send(in);
    } else {
      sent.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()), to);
    }
    co_return data.size();
  }
  dorv::Result<SocketAddr> local_addr() const override {
    if (local) return *local;
    return dorv::Error("no local address");
  }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<dorv::Result<void>> close() override { co_return dorv::Result<void>(); }
  const std::type_info& type() const noexcept override { return typeid(FakeConn); }
};

// Checks the address a path reports for itself through its text form, where the family comes from
// the override if there is one and from the peer otherwise.
TEST(TurnUdp, LocalAddressFollowsTheWantedFamily) {
  struct Case {
    std::optional<SocketAddr> local;
    SocketAddr peer;
    std::optional<SocketAddr> recv_source;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, addr("203.0.113.7", 3478), std::nullopt, "TurnUdp(0.0.0.0:0 -> 203.0.113.7:3478)"},
      {std::nullopt, addr("2001:db8::7", 3478), std::nullopt, "TurnUdp([::]:0 -> [2001:db8::7]:3478)"},
      {addr("192.0.2.1", 51000), addr("2001:db8::7", 3478), std::nullopt, "TurnUdp([::]:51000 -> [2001:db8::7]:3478)"},
      {addr("192.0.2.1", 51000), addr("2001:db8::7", 3478), addr("198.51.100.2", 9),
       "TurnUdp(192.0.2.1:51000 -> [2001:db8::7]:3478)"},
  };
  runtime().block_on([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& c : cases) {
      auto conn = std::make_shared<FakeConn>();
      conn->local = c.local;
      auto s = turn_relay_path(ex, conn, c.peer, c.recv_source);
      EXPECT_EQ(s->text(), c.want);
      // Ends a read still waiting in recv_from, so nothing stays suspended on this connection when
      // the next case starts.
      conn->inbox->close();
    }
  }());
}

TEST(TurnUdp, ReceivesThroughResetsWithTheOverriddenSourceAndEndsOnAFatalError) {
  runtime().block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The same script runs with and without an override, since the reported source is the only
    // result that should differ.
    for (bool override_source : {false, true}) {
      auto conn = std::make_shared<FakeConn>();
      conn->local = addr("192.0.2.1", 5000);
      const auto source = addr("198.51.100.9", 7777);
      auto s = turn_relay_path(ex, conn, addr("203.0.113.7", 3478),
                               override_source ? std::optional<SocketAddr>(source) : std::nullopt);
      auto io = TurnUdp::as_datagram_io(s);
      using In = FakeConn::In;
      // Queued ahead of the good datagram, so receive can only succeed if the reader goes on after
      // a reset.
      In reset{{}, {}, io_error("reset", kConnReset)};
      (void)conn->inbox->try_send(reset);
      In first{{1, 2, 3}, addr("203.0.113.7", 3478), std::nullopt};
      (void)conn->inbox->try_send(first);
      quic::RecvBatch batch;
      auto r = co_await io->receive(batch);
      EXPECT_TRUE(r.ok());
      // Exactly one entry of three bytes: the reset must not show up in the batch as an empty
      // datagram.
      EXPECT_EQ(batch.sizes, std::vector<std::size_t>{3});
      const auto want = override_source ? source : addr("203.0.113.7", 3478);
      // EXPECT does not stop the test, so this guard prevents indexing an empty vector after an
      // earlier failure.
      if (!batch.from.empty()) {
        EXPECT_TRUE(batch.from[0] == quic::Address::from(want.data(), static_cast<socklen_t>(want.size())));
      }
      // Any other error ends the reader: the next receive fails.
      In fatal{{}, {}, io_error("broken", kIoError)};
      (void)conn->inbox->try_send(fatal);
      batch.clear();
      auto r2 = co_await io->receive(batch);
      EXPECT_FALSE(r2.ok());
      if (!r2.ok()) {
        // The caller gets the general closed message, not the "broken" text of the error that
        // ended the reader.
        EXPECT_EQ(r2.error().message(), "turn closed");
      }
      // Sends still report nothing wrong; they go to the peer alone.
      const std::uint8_t d[2] = {9, 9};
      // The sizes divide the buffer into datagrams; one entry of 2 makes the two bytes a single
      // datagram.
      const std::size_t sz[1] = {2};
      // A zeroed address that is not the peer, to show that the destination given to send has no
      // effect on where the datagram goes.
      sockaddr_in elsewhere{};
      co_await io->send(quic::Address::from(reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere), d, sz);
      // Leaves time for the datagram to reach send_to, in case that happens after send has already
      // completed.
      asio::steady_timer t(ex, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_EQ(conn->sent.size(), 1u);
      if (!conn->sent.empty()) {
        EXPECT_EQ(conn->sent[0].second, addr("203.0.113.7", 3478));
      }
    }
  }());
}

// Serves one connection and one stream, echoing until the client ends its side. The endpoint is
// taken by value, so the coroutine frame keeps it alive while the task runs detached.
awaitable<void> echo_device(std::shared_ptr<quic::QuicEndpoint> ep) {
  auto c = co_await ep->accept();
  if (!c) co_return;
  auto s = co_await c->accept_bi();
  if (!s.ok()) co_return;
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await (*s)->read_some(buf);
    // A failed read and the end of the stream (0 bytes) both stop the echo; the write side is then
    // shut down so the client's read loop can end.
    if (!n.ok() || *n == 0) break;
    (void)co_await (*s)->write_all(std::span<const std::uint8_t>(buf, *n));
  }
  (void)co_await (*s)->shutdown_write();
  // Holds c in this frame until the connection ends, instead of dropping it while the client may
  // still be reading the last echoed bytes.
  co_await c->wait_closed();
}

TEST(TurnUdp, CarriesAQuicConnectionEndToEnd) {
  runtime().block_on([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto op = std::make_shared<FakeConn>();
    auto dev = std::make_shared<FakeConn>();
    op->self = addr("192.0.2.1", 5000);
    op->local = op->self;
    dev->self = addr("192.0.2.2", 6000);
    dev->local = dev->self;
    // The links are set before either endpoint exists. Without them the first handshake datagrams
    // would land in sent and never reach the other side.
    op->peer = dev.get();
    dev->peer = op.get();

    std::array<std::uint8_t, 32> seed{};
    // Fixed seeds give the same two identities on every run. The array is refilled only after the
    // device identity has been made from it.
    seed.fill(5);
    auto device_id = RawKeyIdentity::from_ed25519_seed(seed).value();
    seed.fill(6);
    auto operator_id = RawKeyIdentity::from_ed25519_seed(seed).value();
    auto cfg = std::make_shared<quic::ServerTlsConfig>();
    cfg->provider = CryptoProvider::create().value();
    cfg->identity = device_id;
    auto dev_ep = quic::QuicEndpoint::create(
        ex, TurnUdp::as_datagram_io(turn_relay_path(ex, dev, op->self, std::nullopt)), cfg);
    // The device starts accepting before the client connects. Nothing awaits this task, so a
    // failure in it shows only through the client's checks.
    asio::co_spawn(ex, echo_device(dev_ep), asio::detached);

    // The client gets the device's public key and its own identity, while the device's TLS
    // settings above hold the matching private identity.
    auto op_ep = quic_client_config(ex, op, dev->self, device_id->public_key(), operator_id).value();
    auto conn = co_await quic::quic_connect(op_ep);
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().joined());
    // The ASSERT macros use a plain return, which a coroutine does not allow, so the test checks
    // and leaves by hand.
    if (!conn.ok()) co_return;
    auto s = co_await (*conn)->open_bi();
    EXPECT_TRUE(s.ok());
    if (!s.ok()) co_return;
    // More than one UDP datagram can hold, so the message has to be split up and put together
    // again in both directions.
    std::vector<std::uint8_t> msg(200'000);
    // The cast keeps the low byte: i = 37 gives 259, stored as 3. Neighbouring bytes differ, so
    // shifted data does not compare equal.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE((co_await (*s)->write_all(msg)).ok());
    (void)co_await (*s)->shutdown_write();
    std::vector<std::uint8_t> back;
    std::uint8_t buf[16384];
    for (;;) {
      auto n = co_await (*s)->read_some(buf);
      if (!n.ok() || *n == 0) break;
      back.insert(back.end(), buf, buf + *n);
    }
    EXPECT_TRUE(back == msg);
    // The links are raw pointers, so they are cleared while both connections still exist. Closing
    // the inboxes afterwards releases the two readers.
    op->peer = nullptr;
    dev->peer = nullptr;
    op->inbox->close();
    dev->inbox->close();
  }());
}

}  // namespace
