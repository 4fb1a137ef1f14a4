// The demultiplexer's routing rule as a table, and the demultiplexer with its two ChannelConns on
// real loopback sockets: the STUN waiter, truncation, plain send, close, and the reader's end.
// Also the resolved-address cache.
#include "dorv/turn/demux.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/runtime/runtime.hpp"
#include "dorv/turn/addr_cache.hpp"
#include "dorv/turn/quic.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using namespace dorv_turn::demux;
using asio::awaitable;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

#define CO_REQUIRE(c)                \
  if (!(c)) {                        \
    ADD_FAILURE() << "failed: " #c; \
    co_return;                       \
  }

rt::Runtime& runtime() { return dorv_test::test_runtime(); }
template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

SocketAddr addr(const char* text) { return *parse_socket_addr(text); }

// A datagram of `n` bytes with the given first byte and a right or wrong magic cookie.
Bytes shaped(std::size_t n, std::uint8_t first, bool cookie) {
  Bytes b(n, 0);
  if (n > 0) b[0] = first;
  const std::uint8_t c[4] = {0x21, 0x12, 0xA4, static_cast<std::uint8_t>(cookie ? 0x42 : 0x43)};
  for (std::size_t i = 4; i < 8 && i < n; ++i) b[i] = c[i - 4];
  return b;
}

TEST(Demux, RoutingBySourceLengthFirstByteAndCookie) {
  const SocketAddr turn = addr("192.0.2.1:3478"), stun = addr("192.0.2.9:3478"), peer = addr("198.51.100.7:5000");
  struct Case {
    const char* name;
    SocketAddr from;
    std::size_t n;
    std::uint8_t first;
    bool cookie;
    std::optional<SocketAddr> waiter;
    Route want;
  } cases[] = {
      {"reply for the waiter", stun, 20, 0x01, true, stun, Route::Waiter},
      {"first byte 63 is still STUN", stun, 32, 0x3F, true, stun, Route::Waiter},
      {"19 bytes", stun, 19, 0x01, true, stun, Route::Direct},
      {"first byte 64", stun, 20, 0x40, true, stun, Route::Direct},
      {"wrong cookie", stun, 20, 0x01, false, stun, Route::Direct},
      {"waiter's rejects from the TURN server", turn, 19, 0x01, true, turn, Route::Turn},
      {"STUN from the TURN server, no waiter", turn, 20, 0x01, true, std::nullopt, Route::Turn},
      {"waiter on the TURN server takes its STUN", turn, 20, 0x01, true, turn, Route::Waiter},
      {"ChannelData from the TURN server with a waiter on it", turn, 20, 0x40, true, turn, Route::Turn},
      {"STUN from the TURN server, waiter elsewhere", turn, 20, 0x01, true, stun, Route::Turn},
      {"STUN from a peer, waiter elsewhere", peer, 20, 0x01, true, stun, Route::Direct},
      {"QUIC from a peer", peer, 1200, 0xC3, false, std::nullopt, Route::Direct},
      {"same host, other port than the TURN server", addr("192.0.2.1:3479"), 20, 0x01, true, std::nullopt,
       Route::Direct},
  };
  for (const Case& c : cases)
    EXPECT_EQ(route(shaped(c.n, c.first, c.cookie), c.from, turn, c.waiter), c.want) << c.name;
}

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}
awaitable<std::optional<std::pair<Bytes, SocketAddr>>> recv_within(DatagramConn& c, std::size_t buf_size = 2048) {
  using namespace asio::experimental::awaitable_operators;
  Bytes buf(buf_size);
  auto r = co_await (c.recv_from(buf) || sleep(2s));
  if (r.index() != 0 || !std::get<0>(r).ok()) co_return std::nullopt;
  buf.resize(std::get<0>(r)->size);
  co_return std::make_pair(buf, std::get<0>(r)->from);
}

// A UDP socket on an unused loopback port.
asio::ip::udp::socket udp_on_loopback(const asio::any_io_executor& ex) {
  return asio::ip::udp::socket(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
}

TEST(Demux, SortsDatagramsFromRealSocketsAndEndsWithItsConnections) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket turn = udp_on_loopback(ex), stun = udp_on_loopback(ex), peer = udp_on_loopback(ex);
    auto socket = std::make_shared<UdpSocket>(udp_on_loopback(ex));
    SocketAddr local = *socket->local_addr();
    std::weak_ptr<UdpSocket> weak = socket;
    auto d = spawn_demux(socket, turn.local_endpoint());
    socket.reset();
    EXPECT_EQ(*d.turn_conn->local_addr(), local);
    EXPECT_FALSE(d.direct_conn->remote_addr().has_value());
    EXPECT_NE(d.turn_conn->as<ChannelConn>(), nullptr);

    // Two registrations: the first waiter's channel closes unanswered; the second gets the reply.
    auto first = d.waiters->register_waiter(stun.local_endpoint());
    auto second = d.waiters->register_waiter(stun.local_endpoint());
    auto closed = co_await first->recv();
    EXPECT_FALSE(closed.has_value());
    Bytes reply = shaped(28, 0x01, true);
    co_await stun.async_send_to(asio::buffer(reply), local, asio::use_awaitable);
    auto got = co_await second->recv();
    CO_REQUIRE(got.has_value());
    EXPECT_EQ(*got, reply);
    // The waiter is gone: the same reply again goes to the direct side.
    co_await stun.async_send_to(asio::buffer(reply), local, asio::use_awaitable);
    auto direct = co_await recv_within(*d.direct_conn);
    CO_REQUIRE(direct.has_value());
    EXPECT_EQ(direct->second, stun.local_endpoint());

    // The TURN server's datagrams go to the TURN side; a long one is cut to the buffer.
    Bytes big(300, 0xAB);
    co_await turn.async_send_to(asio::buffer(big), local, asio::use_awaitable);
    auto cut = co_await recv_within(*d.turn_conn, 100);
    CO_REQUIRE(cut.has_value());
    EXPECT_EQ(cut->first, Bytes(100, 0xAB));
    EXPECT_EQ(cut->second, turn.local_endpoint());

    // Plain send is refused; send_to goes out on the shared socket.
    Bytes hello = {'h', 'i'};
    auto plain = co_await d.direct_conn->send(hello);
    CO_REQUIRE(!plain.ok());
    EXPECT_EQ(plain.error().message(), "ChannelConn requires send_to");
    auto sent = co_await d.direct_conn->send_to(hello, peer.local_endpoint());
    EXPECT_EQ(sent.ok() ? *sent : 0, 2u);
    Bytes buf(16);
    asio::ip::udp::endpoint from;
    std::size_t n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(from, local);

    // Without the TURN side the reader goes on for the direct side; without both it ends and
    // lets the socket go.
    d.turn_conn.reset();
    co_await turn.async_send_to(asio::buffer(hello), local, asio::use_awaitable);
    co_await peer.async_send_to(asio::buffer(hello), local, asio::use_awaitable);
    auto after = co_await recv_within(*d.direct_conn);
    CO_REQUIRE(after.has_value());
    EXPECT_EQ(after->second, peer.local_endpoint());
    d.direct_conn.reset();
    d.socket.reset();
    for (int i = 0; i < 100 && !weak.expired(); ++i) co_await sleep(20ms);
    EXPECT_TRUE(weak.expired());
  });
}

awaitable<dorv::Result<Received>> recv_one(std::shared_ptr<DatagramConn> c) {
  Bytes buf(64);
  co_return co_await c->recv_from(buf);
}
awaitable<dorv::Result<std::size_t>> recv_burst(std::shared_ptr<DatagramConn> c) {
  std::vector<Datagram> out;
  auto r = co_await c->recv_batch(out, 8);
  if (!r) co_return std::move(r).error();
  co_return out.size();
}

// Closing a side ends a receive already waiting there at once and without a datagram (the data
// plane's close, a path let go after a rebind); later receives and sends fail, what reaches the
// closed side is dropped, and the other side carries on until it is closed too.
TEST(Demux, CloseEndsAPendingReceiveWithoutADatagramAndLeavesTheOtherSide) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket turn = udp_on_loopback(ex), peer = udp_on_loopback(ex);
    auto socket = std::make_shared<UdpSocket>(udp_on_loopback(ex));
    const SocketAddr local = *socket->local_addr();
    auto d = spawn_demux(socket, turn.local_endpoint());
    const Bytes hello = {'h', 'i'};

    auto burst = rt::spawn("pending burst", recv_burst(d.direct_conn));
    auto single = rt::spawn("pending receive", recv_one(d.turn_conn));
    co_await sleep(50ms);  // both waiting (a receive that starts late must end the same way)
    EXPECT_TRUE((co_await d.direct_conn->close()).ok());
    auto ended = co_await burst.join();
    CO_REQUIRE(!ended.ok());
    EXPECT_TRUE(ended.error().has_kind(kConnClosed));

    co_await peer.async_send_to(asio::buffer(hello), local, asio::use_awaitable);
    auto after = co_await recv_within(*d.direct_conn);
    EXPECT_FALSE(after.has_value());
    auto sent = co_await d.direct_conn->send_to(hello, peer.local_endpoint());
    CO_REQUIRE(!sent.ok());
    EXPECT_TRUE(sent.error().has_kind(kConnClosed));

    // The TURN side's waiting receive still gets its datagram; a second one ends on close.
    co_await turn.async_send_to(asio::buffer(hello), local, asio::use_awaitable);
    auto got = co_await single.join();
    CO_REQUIRE(got.ok());
    EXPECT_EQ(got->size, hello.size());
    auto second = rt::spawn("pending receive", recv_one(d.turn_conn));
    co_await sleep(50ms);
    EXPECT_TRUE((co_await d.turn_conn->close()).ok());
    auto closed = co_await second.join();
    CO_REQUIRE(!closed.ok());
    EXPECT_TRUE(closed.error().has_kind(kConnClosed));
    EXPECT_TRUE((co_await d.turn_conn->close()).ok());  // twice is harmless
  });
}

// Three loopback senders (a TURN server, a STUN server, a peer) toward a demultiplexer on a fourth
// socket; each send notes what its side should get.
struct BurstRig {
  explicit BurstRig(const asio::any_io_executor& ex)
      : turn(udp_on_loopback(ex)), stun(udp_on_loopback(ex)), peer(udp_on_loopback(ex)) {
    auto socket = std::make_shared<UdpSocket>(udp_on_loopback(ex));
    local = *socket->local_addr();
    d = spawn_demux(socket, turn.local_endpoint());
  }
  void from_turn(const Bytes& b) {
    turn.send_to(asio::buffer(b), local);
    to_turn.push_back(b.size() > kReadBuffer ? Bytes(b.begin(), b.begin() + kReadBuffer) : b);
  }
  void from_peer(const Bytes& b) {
    peer.send_to(asio::buffer(b), local);
    to_direct.push_back(b);
  }
  // QUIC datagrams of one size (what the kernel may coalesce), a shorter one ending the run, a
  // punch, ChannelData and STUN from the TURN server, a malformed scrap, an empty datagram, an
  // oversized one, and the waiter's reply (returned) in the middle.
  Bytes send_mixed_burst() {
    auto numbered = [](std::size_t n, std::uint8_t first, std::uint8_t tag) {
      Bytes b(n, tag);
      if (n > 0) b[0] = first;
      return b;
    };
    const Bytes reply = shaped(40, 0x01, true);
    for (std::uint8_t i = 0; i < 8; ++i) from_peer(numbered(1200, 0xC3, i));
    from_peer(numbered(700, 0x43, 8));
    from_turn(numbered(1200, 0x40, 9));
    from_peer(shaped(20, 0x00, true));  // a punch: STUN-shaped, from the peer, no waiter for it
    stun.send_to(asio::buffer(reply), local);
    from_turn(shaped(20, 0x01, true));
    from_peer(Bytes{0x40, 0x00});
    from_peer(Bytes{});
    from_turn(numbered(3000, 0x40, 10));
    for (std::uint8_t i = 11; i < 40; ++i) from_peer(numbered(1200, 0x43, i));
    return reply;
  }
  // The TURN side gets what was sent to it, in order.
  awaitable<void> expect_turn_side() {
    for (std::size_t i = 0; i < to_turn.size(); ++i) {
      auto t = co_await recv_within(*d.turn_conn, 4096);
      CO_REQUIRE(t.has_value());
      EXPECT_EQ(t->first, to_turn[i]) << "TURN side, datagram " << i;
      EXPECT_EQ(t->second, turn.local_endpoint());
    }
  }

  asio::ip::udp::socket turn, stun, peer;
  SocketAddr local;
  Demux d;
  std::vector<Bytes> to_turn, to_direct;
};

// A burst of every kind at once, from three sources, sent before the reader has looked: each
// datagram goes to its side in arrival order, whole or cut at the read buffer, with nothing
// merged, split or lost, whether the kernel hands them over one by one or coalesced.
TEST(Demux, BurstOfMixedKindsIsSortedAndDeliveredInOrder) {
  run([]() -> awaitable<void> {
    BurstRig rig(co_await asio::this_coro::executor);
    auto waiter = rig.d.waiters->register_waiter(rig.stun.local_endpoint());
    const Bytes reply = rig.send_mixed_burst();

    auto got_reply = co_await waiter->recv();
    CO_REQUIRE(got_reply.has_value());
    EXPECT_EQ(*got_reply, reply);
    co_await rig.expect_turn_side();
    std::vector<Datagram> direct;
    while (direct.size() < rig.to_direct.size()) {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (rig.d.direct_conn->recv_batch(direct, 64) || sleep(2s));
      CO_REQUIRE(r.index() == 0 && std::get<0>(r).ok());
    }
    CO_REQUIRE(direct.size() == rig.to_direct.size());
    for (std::size_t i = 0; i < direct.size(); ++i) {
      EXPECT_EQ(direct[i].payload, rig.to_direct[i]) << "direct side, datagram " << i;
      EXPECT_EQ(direct[i].from, rig.peer.local_endpoint());
    }
  });
}

TEST(Demux, OverrunDirectQueueDropsTheNewestAndKeepsOrderWithoutDuplicates) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket turn = udp_on_loopback(ex), peer = udp_on_loopback(ex);
    auto socket = std::make_shared<UdpSocket>(udp_on_loopback(ex));
    const SocketAddr local = *socket->local_addr();
    auto d = spawn_demux(socket, turn.local_endpoint());
    // More than the direct queue holds, nobody reading: each datagram numbered in its first bytes.
    const std::uint32_t sent = kQueueCapacity + kQueueCapacity / 2;
    for (std::uint32_t i = 0; i < sent; ++i) {
      Bytes b(64 + i % 7, 0x5A);
      std::memcpy(b.data() + 1, &i, sizeof i);
      b[0] = 0x43;
      boost::system::error_code ec;
      peer.send_to(asio::buffer(b), local, 0, ec);
      if (i % 128 == 127) co_await sleep(5ms);  // lets the reader keep the kernel's buffer short
    }
    co_await sleep(300ms);
    std::vector<Datagram> got;
    for (;;) {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (d.direct_conn->recv_batch(got, 256) || sleep(200ms));
      if (r.index() == 1) break;
      CO_REQUIRE(std::get<0>(r).ok());
    }
    EXPECT_LE(got.size(), kQueueCapacity);
    EXPECT_GT(got.size(), kQueueCapacity / 2);
    std::int64_t last = -1;
    for (const auto& g : got) {
      CO_REQUIRE(g.payload.size() >= 5);
      std::uint32_t i = 0;
      std::memcpy(&i, g.payload.data() + 1, sizeof i);
      EXPECT_GT(static_cast<std::int64_t>(i), last) << "out of order or duplicated";
      EXPECT_EQ(g.payload.size(), 64 + i % 7);
      last = i;
    }
    // Once drained the side takes datagrams again.
    Bytes after(30, 0x43);
    co_await peer.async_send_to(asio::buffer(after), local, asio::use_awaitable);
    auto again = co_await recv_within(*d.direct_conn);
    CO_REQUIRE(again.has_value());
    EXPECT_EQ(again->first, after);
  });
}

// The direct side's reads taken by the endpoint on the reader's thread: what the reader queued
// before comes first, then a mixed burst is sorted as the reader sorts it (the direct side's
// datagrams straight into the batch, in order, nothing merged or lost; the TURN side's and the
// waiter's where they belong); a fed datagram and a close end a wait; letting go hands the socket
// back to the reader.
TEST(Demux, TakenReadsSortABurstStraightIntoTheBatchAndHandTheSocketBack) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    BurstRig rig(ex);
    auto& d = rig.d;
    const SocketAddr local = rig.local;
    const auto peer_addr = quic::Address::from(rig.peer.local_endpoint().data(), rig.peer.local_endpoint().size());
    rig.from_peer(Bytes(300, 0x41));
    rig.from_peer(Bytes(301, 0x42));
    co_await sleep(50ms);  // queued by the reader

    EXPECT_EQ(d.turn_conn->take_reads(ex), nullptr);
    auto reads = d.direct_conn->take_reads(ex);
    CO_REQUIRE(reads != nullptr);
    EXPECT_EQ(d.direct_conn->take_reads(ex), nullptr);  // one consumer at a time
    auto waiter = d.waiters->register_waiter(rig.stun.local_endpoint());
    const Bytes reply = rig.send_mixed_burst();
    const auto& to_direct = rig.to_direct;

    asio::cancellation_signal stop;
    quic::RecvBatch batch;
    // Asked for little, a read hands over after one read of the socket and leaves the rest there.
    batch.enough = 1;
    CO_REQUIRE(reads->read(batch).ok());
    EXPECT_LT(batch.sizes.size(), to_direct.size());
    batch.enough = 0;
    for (int turns = 0; batch.sizes.size() < to_direct.size() && turns < 100; ++turns) {
      CO_REQUIRE(reads->read(batch).ok());
      if (batch.sizes.size() < to_direct.size()) CO_REQUIRE(co_await reads->wait(stop.slot()));
    }
    CO_REQUIRE(batch.sizes.size() == to_direct.size());
    CO_REQUIRE(batch.from.size() == to_direct.size());
    std::size_t off = 0;
    for (std::size_t i = 0; i < to_direct.size(); ++i) {
      EXPECT_EQ(Bytes(batch.data.begin() + off, batch.data.begin() + off + batch.sizes[i]), to_direct[i])
          << "direct datagram " << i;
      EXPECT_TRUE(batch.from[i] == peer_addr);
      off += batch.sizes[i];
    }
    EXPECT_EQ(off, batch.data.size());
    auto got_reply = co_await waiter->recv();
    CO_REQUIRE(got_reply.has_value());
    EXPECT_EQ(*got_reply, reply);
    co_await rig.expect_turn_side();

    // A datagram fed to the side (the IPv6 socket's) ends a wait; the next read takes it.
    auto fed = rt::spawn("feed", [](std::shared_ptr<ChannelConn> c, SocketAddr from) -> awaitable<bool> {
      co_await sleep(20ms);
      Datagram fed_one{Bytes{7, 7, 7}, from};
      co_return co_await c->feed(std::move(fed_one));
    }(d.direct_conn, rig.peer.local_endpoint()));
    EXPECT_TRUE(co_await reads->wait(stop.slot()));
    EXPECT_TRUE((co_await fed.join()).value());
    batch.clear();
    CO_REQUIRE(reads->read(batch).ok());
    EXPECT_EQ(batch.sizes, std::vector<std::size_t>{3});

    // Let go: the reader queues for the side again.
    reads.reset();
    const Bytes after(30, 0x43);
    co_await rig.peer.async_send_to(asio::buffer(after), local, asio::use_awaitable);
    auto again = co_await recv_within(*d.direct_conn);
    CO_REQUIRE(again.has_value());
    EXPECT_EQ(again->first, after);

    // Taken again, a close of the side ends the wait, and reads fail from then on.
    reads = d.direct_conn->take_reads(ex);
    CO_REQUIRE(reads != nullptr);
    auto closer = rt::spawn("close", [](std::shared_ptr<ChannelConn> c) -> awaitable<void> {
      co_await sleep(20ms);
      (void)co_await c->close();
    }(d.direct_conn));
    EXPECT_FALSE(co_await reads->wait(stop.slot()));
    (void)co_await closer.join();
    batch.clear();
    EXPECT_FALSE(reads->read(batch).ok());
  });
}

TEST(Payloads, AReusedBufferHoldsExactlyTheNewDatagram) {
  // A spare buffer is handed out again with only the new bytes in it, whatever it held before;
  // buffers beyond the spare size are not kept.
  const std::vector<std::pair<std::size_t, std::size_t>> cases{{1200, 40}, {40, 1200}, {1200, 0}, {0, 9}, {4000, 1500}};
  for (auto [before, now] : cases) {
    give_payload(Bytes(before, 0xEE));
    Bytes data(now);
    for (std::size_t i = 0; i < now; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    EXPECT_EQ(take_payload(data), data) << before << " then " << now;
  }
}

TEST(ResolvedAddrCache, EntriesAgeOutAtSixHundredSecondsAndFamiliesHaveTheirOwnKeys) {
  rt::ManualClock clock;
  ResolvedAddrCache cache(clock);
  const std::string v4 = ResolvedAddrCache::key("turn.example:3478", false);
  const std::string v6 = ResolvedAddrCache::key("turn.example:3478", true);
  EXPECT_EQ(v4, "turn.example:3478");
  EXPECT_EQ(v6, "v6|turn.example:3478");
  cache.store(v4, addr("192.0.2.1:3478"));
  cache.store(v6, addr("[2001:db8::1]:3478"));
  clock.advance(599s);
  EXPECT_EQ(cache.lookup(v4), addr("192.0.2.1:3478"));
  EXPECT_EQ(cache.lookup(v6), addr("[2001:db8::1]:3478"));
  clock.advance(1s);
  EXPECT_FALSE(cache.lookup(v4).has_value());
  cache.store(v4, addr("192.0.2.2:3478"));  // a fresh store replaces the stale entry
  EXPECT_EQ(cache.lookup(v4), addr("192.0.2.2:3478"));
  cache.remove(v4);
  EXPECT_FALSE(cache.lookup(v4).has_value());
}

}  // namespace
