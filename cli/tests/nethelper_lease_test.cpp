// Clearing the helper's lease from a place that cannot wait for its lock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "nethelper/server.hpp"

namespace asio = boost::asio;
namespace nh = dorv_cli::nethelper;

namespace {

// The state comes back with its lock free and `active` filled in, so a test can tell a cleared
// lease from a kept one by looking at `active` alone.
std::shared_ptr<nh::LeaseState> held_lease() {
  auto lease = std::make_shared<nh::LeaseState>();
  lease->active = nh::HeldLease{nh::Active{0, "S-1-22-1-1000", "10.1.0.0/23", "d", 0}, std::chrono::steady_clock::now()};
  return lease;
}

}  // namespace

TEST(HelperLease, AFreeLockIsTakenAtOnce) {
  asio::io_context io;
  auto lease = held_lease();
  // The io_context is not run in this test, so the lease can only be gone if the call itself
  // cleared it.
  nh::release_lease(io.get_executor(), lease);
  EXPECT_FALSE(lease->active);
}

TEST(HelperLease, AHolderOnTheSameThreadGetsToFinishBetweenTries) {
  asio::io_context io;
  auto lease = held_lease();
  asio::co_spawn(
      io,
      [lease]() -> asio::awaitable<void> {
        auto guard = co_await lease->lock.lock();
        // The wait suspends the coroutine, not the thread, while `guard` stays alive in its frame,
        // so the later tries can run on this same io_context.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
      },
      asio::detached);
  io.run_one();  // the holder takes the lock and sleeps
  nh::release_lease(io.get_executor(), lease);
  EXPECT_TRUE(lease->active);
  io.run();
  EXPECT_FALSE(lease->active);
}

TEST(HelperLease, ALockHeldThroughEveryTryLeavesTheOldLease) {
  asio::io_context io;
  auto lease = held_lease();
  // The guard lives until the test returns, so no try can succeed, and `io.run()` comes back only
  // because the tries are limited.
  auto guard = lease->lock.try_lock();
  ASSERT_TRUE(guard);
  nh::release_lease(io.get_executor(), lease);
  io.run();  // a thousand tries, then it gives up
  ASSERT_TRUE(lease->active);
  EXPECT_EQ(lease->active->record.user, "S-1-22-1-1000");
}
