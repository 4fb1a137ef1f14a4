// The writer of a local UDP flow: replies reach the client in order, failed sends do not stop
// it, and it ends when its queue closes.
#include "dorv/session/udp_flow_writer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dorv/runtime/task.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace dorv_session;
using Bytes = std::vector<std::uint8_t>;

// Outside the coroutine: GCC 12 cannot keep an initializer list in a coroutine frame.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::vector<Bytes> wanted() { return {bytes("one"), bytes("two!")}; }

TEST(UdpFlowWriter, SendsRepliesInOrderSurvivesFailedSendsAndEndsWithItsQueue) {
  dorv_test::test_runtime().block_on([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto loopback = asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0);
    auto relay = std::make_shared<dorv_turn::UdpSocket>(asio::ip::udp::socket(ex, loopback));
    asio::ip::udp::socket client(ex, loopback);

    // An IPv6 client address cannot be reached from the IPv4 socket: every send fails.
    auto failing = UdpReplyQueue::unbounded();
    auto bad = dorv::rt::spawn("writer", udp_flow_writer(*dorv_turn::parse_socket_addr("[::1]:9"), relay, failing));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await failing->send(bytes("x")));
    failing->close();
    EXPECT_TRUE((co_await bad.join()).ok());
    EXPECT_EQ(failing->size(), 0u);  // drained to the end

    auto replies = UdpReplyQueue::unbounded();
    auto writer = dorv::rt::spawn("writer", udp_flow_writer(client.local_endpoint(), relay, replies));
    EXPECT_TRUE(co_await replies->send(bytes("one")));
    EXPECT_TRUE(co_await replies->send(bytes("two!")));
    for (const Bytes& want : wanted()) {
      Bytes buf(64);
      asio::ip::udp::endpoint from;
      std::size_t n = co_await client.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      buf.resize(n);
      EXPECT_EQ(buf, want);
      EXPECT_EQ(from, *relay->local_addr());
    }
    replies->close();
    EXPECT_TRUE((co_await writer.join()).ok());
  }());
}

}  // namespace
