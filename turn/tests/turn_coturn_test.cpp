// The TURN client and the UDP sockets against a real coturn on loopback: allocations over the
// demultiplexer's TURN side on IPv4 and IPv6, two allocations exchanging datagrams both ways,
// traffic past the server's maximum lifetime, release on drop, and the STUN binding probe.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <string>
#include <vector>

#include "dorv/runtime/runtime.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/turn.hpp"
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

#define CO_REQUIRE(c, ...)                           \
  if (!(c)) {                                        \
    ADD_FAILURE() << "failed: " #c " " << __VA_ARGS__; \
    co_return;                                       \
  }

rt::Runtime& runtime() { return dorv_test::test_runtime(); }

template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

TurnSettings settings() {
  return turn_config_from_urls({}, dorv_test::Coturn::kUser, dorv_test::Coturn::kPassword);
}

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A socket of the family of `server`, its demultiplexer and an allocation on its TURN side.
struct Side {
  demux::Demux demux;
  TurnAllocation alloc;
};
awaitable<dorv::Result<Side>> make_side(std::string server) {
  auto target = parse_socket_addr(server);
  EXPECT_TRUE(target.ok());
  std::shared_ptr<UdpSocket> socket;
  if (target->address().is_v4()) {
    auto s = co_await bind_udp_any();
    EXPECT_TRUE(s.ok());
    socket = *s;
  } else {
    asio::ip::udp::socket s(co_await asio::this_coro::executor, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));
    socket = std::make_shared<UdpSocket>(std::move(s));
  }
  Side side{demux::spawn_demux(socket, *target), {}};
  auto alloc = co_await turn_allocate(side.demux.turn_conn, server, settings());
  if (!alloc) co_return std::move(alloc).error();
  side.alloc = std::move(alloc).value();
  co_return side;
}

// The next datagram on `conn` within `limit`, or nothing.
awaitable<std::optional<Bytes>> recv_within(DatagramConn& conn, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  Bytes buf(2048);
  auto r = co_await (conn.recv_from(buf) || sleep(limit));
  if (r.index() != 0 || !std::get<0>(r).ok()) co_return std::nullopt;
  buf.resize(std::get<0>(r)->size);
  co_return buf;
}

// Both sides send until each has heard the other (the first send makes each side's permission).
awaitable<bool> warm_up(Side& a, Side& b) {
  bool a_heard = false, b_heard = false;
  const Bytes marker = {'p', 'e', 'r', 'm'};
  for (int i = 0; i < 30 && !(a_heard && b_heard); ++i) {
    (void)co_await a.alloc.relay_conn->send_to(marker, b.alloc.relayed_addr);
    (void)co_await b.alloc.relay_conn->send_to(marker, a.alloc.relayed_addr);
    if (!b_heard) b_heard = (co_await recv_within(*b.alloc.relay_conn, 100ms)).has_value();
    if (!a_heard) a_heard = (co_await recv_within(*a.alloc.relay_conn, 100ms)).has_value();
  }
  co_return a_heard && b_heard;
}

// Sends `payload` from `from` to `to` and gives what `to` received from whom (markers skipped).
awaitable<std::optional<std::pair<Bytes, SocketAddr>>> one_way(Side& from, Side& to, const Bytes& payload) {
  (void)co_await from.alloc.relay_conn->send_to(payload, to.alloc.relayed_addr);
  Bytes buf(2048);
  for (int i = 0; i < 20; ++i) {
    using namespace asio::experimental::awaitable_operators;
    auto r = co_await (to.alloc.relay_conn->recv_from(buf) || sleep(200ms));
    if (r.index() != 0) continue;
    auto& got = std::get<0>(r);
    if (!got.ok()) co_return std::nullopt;
    Bytes data(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got->size));
    if (data == Bytes{'p', 'e', 'r', 'm'}) continue;
    co_return std::make_pair(data, got->from);
  }
  co_return std::nullopt;
}

TEST(TurnCoturn, AllocatesOnIpv4AndIpv6AndAnswersBindings) {
  dorv_test::Coturn coturn;
  for (std::string server : {coturn.v4(), coturn.v6()}) {
    run([&]() -> awaitable<void> {
      auto side = co_await make_side(server);
      if (!side.ok()) {
        ADD_FAILURE() << server << ": " << side.error().joined() << "\n" << coturn.log();
        co_return;
      }
      SocketAddr relayed = side->alloc.relayed_addr;
      // The relayed family is IPv4 unless asked otherwise, whatever the family towards the server.
      EXPECT_TRUE(relayed.address().is_v4()) << server;
      EXPECT_TRUE(relayed.address().is_loopback()) << format_socket_addr(relayed);
      EXPECT_NE(relayed.port(), 0);
      EXPECT_EQ(*side->alloc.relay_conn->local_addr(), relayed);
      EXPECT_EQ(side->alloc.previous, nullptr);
      // The same client answers Binding requests later: the socket's own address as the server saw it.
      auto mapped = co_await side->alloc.client->send_binding_request();
      CO_REQUIRE(mapped.ok(), "");
      EXPECT_EQ(mapped->port(), side->demux.socket->local_addr()->port());
      EXPECT_TRUE(mapped->address().is_loopback());
      EXPECT_EQ(mapped->address().is_v6(), server.front() == '[');
    });
  }
}

TEST(TurnCoturn, WrongCredentialsAndUnparsableServersFail) {
  dorv_test::Coturn coturn;
  run([&]() -> awaitable<void> {
    auto socket = co_await bind_udp_any();
    auto d = demux::spawn_demux(*socket, *parse_socket_addr(coturn.v4()));
    TurnSettings s = settings();
    s.credential = "wrong";
    auto bad = co_await turn_allocate(d.turn_conn, coturn.v4(), s);
    CO_REQUIRE(!(bad.ok()), "");
    EXPECT_EQ(bad.error().message(), "TURN server refused Allocate: 401 Unauthorized");
    EXPECT_EQ(bad.error().joined().find("wrong"), std::string::npos);  // the credential never shows
    auto unparsable = co_await turn_allocate(d.turn_conn, "localhost:3478", settings());
    CO_REQUIRE(!(unparsable.ok()), "");
    EXPECT_EQ(unparsable.error().joined(), "invalid STUN server address: invalid socket address `localhost:3478`");
  });
}

TEST(TurnCoturn, TwoAllocationsExchangeDatagramsBothWaysOverIndicationsAndChannels) {
  dorv_test::Coturn coturn;
  run([&]() -> awaitable<void> {
    auto a = co_await make_side(coturn.v4());
    auto b = co_await make_side(coturn.v4());
    CO_REQUIRE(a.ok() && b.ok(), "");
    CO_REQUIRE(co_await warm_up(*a, *b), coturn.log());
    // Enough rounds that the later ones travel as ChannelData once the channels are bound.
    for (int i = 0; i < 20; ++i) {
      Bytes ab(1200, static_cast<std::uint8_t>(i)), ba(700, static_cast<std::uint8_t>(0x80 + i));
      auto at_b = co_await one_way(*a, *b, ab);
      CO_REQUIRE(at_b.has_value(), "round " << i);
      EXPECT_EQ(at_b->first, ab);
      EXPECT_EQ(at_b->second, a->alloc.relayed_addr);
      auto at_a = co_await one_way(*b, *a, ba);
      CO_REQUIRE(at_a.has_value(), "round " << i);
      EXPECT_EQ(at_a->first, ba);
      EXPECT_EQ(at_a->second, b->alloc.relayed_addr);
    }
  });
}

TEST(TurnCoturn, TrafficKeepsFlowingPastTheMaximumLifetime) {
  // The server grants 3 s; the client refreshes at half of that.
  dorv_test::Coturn coturn({.max_lifetime = 3});
  run([&]() -> awaitable<void> {
    auto a = co_await make_side(coturn.v4());
    auto b = co_await make_side(coturn.v4());
    CO_REQUIRE(a.ok() && b.ok(), "");
    CO_REQUIRE(co_await warm_up(*a, *b), "");
    // Three times the server's lifetime: only refreshes keep the two relays alive.
    auto until = std::chrono::steady_clock::now() + 9s;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
      Bytes p = {static_cast<std::uint8_t>(rounds)};
      auto got = co_await one_way(*a, *b, p);
      CO_REQUIRE(got.has_value(), "round " << rounds << "\n" << coturn.log());
      EXPECT_EQ(got->first, p);
      ++rounds;
      co_await sleep(250ms);
    }
  });
}

TEST(TurnCoturn, DroppingTheAllocationReleasesItOnTheServer) {
  dorv_test::Coturn coturn({.user_quota = 1});
  run([&]() -> awaitable<void> {
    auto first = co_await make_side(coturn.v4());
    CO_REQUIRE(first.ok(), "");
    auto refused = co_await make_side(coturn.v4());
    CO_REQUIRE(!refused.ok(), "the quota holds while the first allocation lives");
    EXPECT_EQ(refused.error().message().substr(0, 34), "TURN server refused Allocate: 486 ");
    first->alloc = TurnAllocation();  // dropped: released in the background
    dorv::Result<Side> again = dorv::Error("not tried");
    for (int i = 0; i < 50 && !again.ok(); ++i) {
      co_await sleep(100ms);
      again = co_await make_side(coturn.v4());
    }
    EXPECT_TRUE(again.ok()) << again.error().joined();
  });
}

// Batches of many sizes through one relay: the first one waits behind the permission and goes out
// in Send indications, later ones as ChannelData once the channel is bound; each batch holds more
// bytes than one offloaded send takes, so its runs are split. Every datagram arrives whole and in
// order. (A batch stays under what coturn's relay socket buffers at once.)
TEST(TurnCoturn, BatchedSendsArriveWholeAndInOrderBeforeAndAfterTheChannel) {
  dorv_test::Coturn coturn;
  run([&]() -> awaitable<void> {
    auto a = co_await make_side(coturn.v4());
    auto b = co_await make_side(coturn.v4());
    CO_REQUIRE(a.ok() && b.ok(), "");
    auto* relay = a->alloc.relay_conn->as<RelayConn>();
    CO_REQUIRE(relay != nullptr, "");
    // b lets a's relay in; a has not sent yet, so its first batch waits for its own permission.
    const Bytes marker = {'p', 'e', 'r', 'm'};
    (void)co_await b->alloc.relay_conn->send_to(marker, a->alloc.relayed_addr);
    co_await sleep(300ms);

    std::vector<Bytes> sent;
    auto batch = [&](std::size_t n) -> awaitable<void> {
      Bytes data;
      std::vector<std::size_t> sizes;
      for (std::size_t i = 0; i < n; ++i) {
        // Mostly full-sized with short ones between, so runs of equal sizes break up.
        const std::size_t size = i % 7 == 3 ? 40 + i % 13 : 1400;
        Bytes d(size, static_cast<std::uint8_t>(sent.size()));
        d[0] = static_cast<std::uint8_t>(sent.size() >> 8);
        data.insert(data.end(), d.begin(), d.end());
        sizes.push_back(size);
        sent.push_back(std::move(d));
      }
      co_await relay->send_batch_to(data, sizes, b->alloc.relayed_addr);
    };
    std::vector<Bytes> got;
    auto take = [&](std::size_t until) -> awaitable<void> {
      while (got.size() < until) {
        auto d = co_await recv_within(*b->alloc.relay_conn, 2000ms);
        if (!d) co_return;
        got.push_back(std::move(*d));
      }
    };
    co_await batch(50);  // within what waits behind a permission
    co_await take(sent.size());
    co_await batch(50);
    co_await take(sent.size());
    co_await sleep(300ms);  // the channel is bound by now
    co_await batch(50);
    co_await take(sent.size());
    CO_REQUIRE(got.size() == sent.size(), got.size() << " of " << sent.size() << "\n" << coturn.log());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
  });
}

// Closing the relay connection ends a receive waiting on it at once, while the release it sends
// still waits for a server that does not answer.
TEST(TurnCoturn, CloseEndsAPendingReceiveWhileTheReleaseWaitsOnASilentServer) {
  dorv_test::Coturn coturn;
  run([&]() -> awaitable<void> {
    auto a = co_await make_side(coturn.v4());
    CO_REQUIRE(a.ok(), "");
    auto relay = a->alloc.relay_conn;
    auto pending = rt::spawn("pending receive", recv_within(*relay, 60000ms));
    co_await sleep(50ms);
    ::kill(coturn.pid(), SIGSTOP);
    auto closing = rt::spawn("close", relay->close());
    auto ended = co_await pending.join();
    const bool release_waiting = !closing.is_finished();
    ::kill(coturn.pid(), SIGCONT);
    CO_REQUIRE(ended.ok(), "");
    EXPECT_FALSE(ended->has_value());
    EXPECT_TRUE(release_waiting);
    (void)co_await closing.join();
    auto after = co_await recv_within(*relay, 100ms);
    EXPECT_FALSE(after.has_value());
  });
}

TEST(StunProbe, TrueAgainstCoturnAndAnyAnswerFalseOnSilenceOrBadTargets) {
  dorv_test::Coturn coturn;
  run([&]() -> awaitable<void> {
    EXPECT_TRUE(co_await stun_probe(coturn.v4()));
    // A closed port: false, and not before 1.5 s.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(co_await stun_probe("127.0.0.1:" + std::to_string(dorv_test::free_udp_port())));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    // Only the first address is tried: an IPv6 one cannot be reached from the IPv4 socket.
    EXPECT_FALSE(co_await stun_probe(coturn.v6()));
    EXPECT_FALSE(co_await stun_probe("localhost:99999"));
    EXPECT_FALSE(co_await stun_probe("no-port"));

    // Exactly the 20-byte request goes out; a reply longer than the probe's buffer still counts.
    asio::ip::udp::socket server(co_await asio::this_coro::executor,
                                 asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto serve = [&]() -> awaitable<Bytes> {
      Bytes buf(2048);
      asio::ip::udp::endpoint from;
      std::size_t n = co_await server.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      buf.resize(n);
      co_await server.async_send_to(asio::buffer(Bytes(80, 0xEE)), from, asio::use_awaitable);
      co_return buf;
    };
    using namespace asio::experimental::awaitable_operators;
    auto [got, answered] =
        co_await (serve() && stun_probe("127.0.0.1:" + std::to_string(server.local_endpoint().port())));
    const Bytes want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 0x07, 0x26,
                        0x45, 0x64, 0x83, 0xA2, 0xC1, 0xE0, 0xFF, 0x1E, 0x3D, 0x5C};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(answered);
  });
}

}  // namespace
