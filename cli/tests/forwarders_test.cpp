// The local TCP forwarder's accept loop when accepting keeps failing.
#include "dorv/session/forwarders.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/runtime.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace op = dorv_session;
namespace rt = dorv::rt;
using boost::asio::awaitable;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

awaitable<bool> eventually(rt::ManualClock& clock, std::size_t sleepers) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (clock.sleepers() != sleepers) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::system_clock().sleep_for(1ms);
  }
  co_return true;
}

TEST(LocalForwarder, APersistentAcceptErrorPausesInsteadOfSpinning) {
  dorv_test::test_runtime().block_on([]() -> awaitable<void> {
    // Bound but never listening: every accept fails at once with the same error.
    auto listener = std::make_shared<tcp::acceptor>(co_await boost::asio::this_coro::executor);
    listener->open(tcp::v4());
    listener->bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto q = op::make_queue<op::LocalStreamPtr>(op::kLocalQueueCapacity);
    rt::ManualClock clock;
    auto task = rt::spawn("forwarder", op::serve_local_listener(listener, q.tx, clock));
    q.tx.reset();
    // The loop waits out the pause on the clock, and again after each retry.
    EXPECT_TRUE(co_await eventually(clock, 1));
    clock.advance(op::kAcceptRetryPause);
    EXPECT_TRUE(co_await eventually(clock, 1));
    EXPECT_FALSE(task.is_finished());
    q.rx->close();  // the session has gone: the loop ends after its pause
    clock.advance(op::kAcceptRetryPause);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!task.is_finished() && std::chrono::steady_clock::now() < deadline)
      co_await rt::system_clock().sleep_for(1ms);
    EXPECT_TRUE(task.is_finished());
  }());
}

}  // namespace
