// Counts heap allocations around the channel and the mutex: a send that finds room, a receive that
// finds an item and a lock that is free allocate nothing once the queue has grown to its use.
#include <gtest/gtest.h>

#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/sync.hpp"
#include "dorv/runtime/task.hpp"
#include "support/alloc_count.hpp"

namespace {

namespace rt = dorv::rt;
using boost::asio::awaitable;

awaitable<long> exchange(std::shared_ptr<rt::Channel<int>> ch, rt::Mutex& mu, int rounds) {
  long sum = 0;
  for (int i = 0; i < rounds; ++i) {
    {
      auto guard = co_await mu.lock();
      (void)co_await ch->send(i);
      (void)co_await ch->send(i + 1);
    }
    sum += *co_await ch->recv();
    sum += *co_await ch->recv();
  }
  co_return sum;
}

TEST(ChannelAllocations, NoneWhenNothingWaits) {
  auto runtime = rt::Runtime::build({.worker_threads = 1});
  ASSERT_TRUE(runtime.ok());
  auto ch = rt::Channel<int>::bounded(4);
  rt::Mutex mu;
  auto result = (*runtime)->block_on([](std::shared_ptr<rt::Channel<int>> ch, rt::Mutex& mu) -> awaitable<long> {
    (void)co_await exchange(ch, mu, 4);  // the queue grows to its use, the frames get recycled
    const long before = dorv_test::heap_allocations.load();
    (void)co_await exchange(ch, mu, 1000);
    co_return dorv_test::heap_allocations.load() - before;
  }(ch, mu));
  EXPECT_EQ(result, 0);
}

}  // namespace
