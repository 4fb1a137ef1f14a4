// The dual-stack direct connection on loopback: sends pick the socket by the target's family (an
// IPv4-mapped IPv6 target goes to the IPv6 socket), both sockets' datagrams arrive on one
// receive (a burst in one wait), and a plain send is refused; without an IPv4 connection the IPv6 socket stands alone.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/runtime/runtime.hpp"
#include <algorithm>
#include <set>

#include "dorv/turn/demux.hpp"
#include "dorv/turn/gather.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace rt = dorv::rt;
using namespace dorv_turn;
using asio::awaitable;
using Bytes = std::vector<std::uint8_t>;

rt::Runtime& runtime() { return dorv_test::test_runtime(); }

awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

// The IPv4 side as a bare socket's connection, or as a demultiplexer's direct side (whose queue
// the IPv6 socket's datagrams then join).
void sends_by_family_and_merges_receives(bool over_demux) {
  run([over_demux]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto v4 = (co_await bind_udp_any()).value();
    auto v6 = (co_await dual::bind_udp6_any()).value();
    asio::ip::udp::socket peer4(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::udp::socket peer6(ex, asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0));

    GatherResult g;
    std::optional<demux::Demux> dm;
    if (over_demux) {
      dm = demux::spawn_demux(v4, SocketAddr(asio::ip::make_address("127.0.0.1"), 9));
      g.direct_conn = dm->direct_conn;
      dm->direct_conn.reset();
    } else {
      g.direct_conn = std::make_shared<SocketConn>(v4);
    }
    dual::Ipv6Side side;
    side.socket = v6;
    g = dual::attach_ipv6_side(std::move(g), side);
    auto* dual = g.direct_conn->as<DualConn>();
    EXPECT_NE(dual, nullptr);
    if (!dual) co_return;
    EXPECT_EQ(g.sockets.size(), 1u);
    EXPECT_FALSE(dual->remote_addr().has_value());
    EXPECT_EQ(dual->local_addr().value(), v4->local_addr().value());

    Bytes a = {'a'}, b = {'b', 'b'};
    SocketAddr to4(peer4.local_endpoint().address(), peer4.local_endpoint().port());
    SocketAddr to6(peer6.local_endpoint().address(), peer6.local_endpoint().port());
    EXPECT_TRUE((co_await dual->send_to(a, to4)).ok());
    EXPECT_TRUE((co_await dual->send_to(b, to6)).ok());
    std::array<std::uint8_t, 16> buf;
    asio::ip::udp::endpoint from;
    auto n4 = co_await peer4.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(n4, 1u);
    EXPECT_EQ(from.port(), v4->local_addr().value().port());
    auto n6 = co_await peer6.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(n6, 2u);
    EXPECT_EQ(from.port(), v6->local_addr().value().port());

    // An IPv4-mapped target is IPv6: the IPv6-only socket takes it (and refuses it).
    SocketAddr mapped(asio::ip::make_address("::ffff:127.0.0.1"), peer4.local_endpoint().port());
    EXPECT_FALSE((co_await dual->send_to(a, mapped)).ok());
    auto plain = co_await dual->send(a);
    EXPECT_FALSE(plain.ok());
    if (!plain.ok()) { EXPECT_EQ(plain.error().message(), "DualConn requires send_to"); }

    // Datagrams to either socket come out of the one receive.
    SocketAddr back4(asio::ip::make_address("127.0.0.1"), v4->local_addr().value().port());
    SocketAddr back6(asio::ip::address_v6::loopback(), v6->local_addr().value().port());
    Bytes one = {'4'}, two = {'6', '6'};
    co_await peer4.async_send_to(asio::buffer(one), back4, asio::use_awaitable);
    co_await peer6.async_send_to(asio::buffer(two), back6, asio::use_awaitable);
    std::set<std::size_t> sizes;
    for (int i = 0; i < 2; ++i) {
      Bytes rb(64);
      auto r = co_await dual->recv_from(rb);
      EXPECT_TRUE(r.ok());
      if (r.ok()) sizes.insert(r->size);
    }
    std::set<std::size_t> both = {1, 2};
    EXPECT_EQ(sizes, both);

    // A bulk sender finds the socket of the target's family; a burst comes out whole, in order
    // per socket, and a later receive takes what the first left.
    EXPECT_EQ(dual->send_socket(to4), v4);
    EXPECT_EQ(dual->send_socket(to6), v6);
    EXPECT_EQ(dual->send_socket(mapped), v6);
    for (std::uint8_t i = 0; i < 5; ++i) {
      Bytes d4(10 + i, i), d6(20 + i, i);
      co_await peer4.async_send_to(asio::buffer(d4), back4, asio::use_awaitable);
      co_await peer6.async_send_to(asio::buffer(d6), back6, asio::use_awaitable);
    }
    std::vector<Datagram> burst;
    while (burst.size() < 10) {
      const std::size_t before = burst.size();
      auto r = co_await (dual->recv_batch(burst, 10 - burst.size()) || sleep(2s));
      EXPECT_EQ(r.index(), 0u);
      if (r.index() != 0 || !std::get<0>(r).ok()) break;
      EXPECT_GT(burst.size(), before);
    }
    std::vector<std::size_t> got4, got6;
    for (const auto& d : burst) {
      EXPECT_TRUE(std::all_of(d.payload.begin(), d.payload.end(), [&](auto b) { return b == d.payload.size() % 10; }));
      (d.from.address().is_v4() ? got4 : got6).push_back(d.payload.size());
    }
    EXPECT_EQ(got4, (std::vector<std::size_t>{10, 11, 12, 13, 14}));
    EXPECT_EQ(got6, (std::vector<std::size_t>{20, 21, 22, 23, 24}));
  });
}

TEST(DualConn, SendsByFamilyAndMergesReceives) { sends_by_family_and_merges_receives(false); }
TEST(DualConn, OverTheDemultiplexerSendsByFamilyAndMergesReceives) { sends_by_family_and_merges_receives(true); }

TEST(DualConn, WithoutIpv4ConnectionTheIpv6SocketStandsAlone) {
  run([]() -> awaitable<void> {
    auto v6 = (co_await dual::bind_udp6_any()).value();
    auto reflexive = parse_socket_addr("[2001:db8::7]:4000").value();
    GatherResult g;
    g.direct_addrs.push_back(reflexive);
    dual::Ipv6Side side;
    side.socket = v6;
    side.host_addrs.push_back(parse_socket_addr("[2001:db8::7]:5000").value());
    side.reflexive = reflexive;
    g = dual::attach_ipv6_side(std::move(g), side);
    EXPECT_EQ(g.direct_conn->type(), typeid(SocketConn));
    // The reflexive address is listed once but still recorded.
    EXPECT_EQ(g.direct_addrs.size(), 2u);
    EXPECT_EQ(g.srflx6, reflexive);
    auto none = dual::attach_ipv6_side(std::move(g), std::nullopt);
    EXPECT_EQ(none.direct_addrs.size(), 2u);
  });
}

}  // namespace
