// The channel's batch operations: a send of many stops at the capacity and leaves the rest where
// they were, a receive of many keeps the order, and both wake the other side as single ones do.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"

namespace {

namespace rt = dorv::rt;
using boost::asio::awaitable;
using Strings = std::vector<std::string>;

TEST(ChannelBatch, SendManyFillsToCapacityAndReceiveManyKeepsOrder) {
  auto ch = rt::Channel<std::string>::bounded(3);
  Strings items{"a", "b", "c", "d", "e"};
  EXPECT_EQ(ch->try_send_many(items, 1), 4u);  // b, c, d fit; e is left
  EXPECT_EQ(items[4], "e");
  EXPECT_EQ(items[0], "a");
  EXPECT_EQ(ch->try_send_many(items, 4), 4u);  // full: nothing moves
  EXPECT_EQ(items[4], "e");

  Strings out{"x"};
  EXPECT_EQ(ch->try_recv_many(out, 2), 2u);
  EXPECT_EQ(out, (Strings{"x", "b", "c"}));
  EXPECT_EQ(ch->try_send_many(items, 4), 5u);
  EXPECT_EQ(ch->try_recv_many(out, 10), 2u);
  EXPECT_EQ(out, (Strings{"x", "b", "c", "d", "e"}));
  EXPECT_EQ(ch->try_recv_many(out, 10), 0u);

  ch->close();
  Strings late{"z"};
  EXPECT_EQ(ch->try_send_many(late), 0u);
  EXPECT_EQ(late[0], "z");
}

awaitable<std::optional<int>> receive_one(std::shared_ptr<rt::Channel<int>> ch) { co_return co_await ch->recv(); }
awaitable<bool> send_one(std::shared_ptr<rt::Channel<int>> ch, int v) { co_return co_await ch->send(v); }

awaitable<std::vector<int>> wake_both_ways(std::shared_ptr<rt::Channel<int>> ch) {
  // A receiver waits on the empty channel; a send of many wakes it.
  auto receiver = rt::spawn("receiver", receive_one(ch));
  std::vector<int> two{1, 2};
  EXPECT_EQ(ch->try_send_many(two), 2u);
  auto first = co_await receiver.join();
  // A sender waits on the full channel (2 and 3 queued); a receive of many wakes it.
  std::vector<int> one{3};
  EXPECT_EQ(ch->try_send_many(one), 1u);
  auto sender = rt::spawn("sender", send_one(ch, 4));
  std::vector<int> got{first.ok() && *first ? **first : -1};
  while (got.size() < 4) {
    ch->try_recv_many(got, 8);
    if (got.size() < 4) {
      auto more = co_await ch->recv();
      if (!more) break;
      got.push_back(*more);
    }
  }
  auto sent = co_await sender.join();
  EXPECT_TRUE(sent.ok() && *sent);
  co_return got;
}

TEST(ChannelBatch, BatchOperationsWakeTheWaitingSide) {
  auto built = rt::Runtime::build({.worker_threads = 2});
  ASSERT_TRUE(built.ok());
  auto result = (*built)->block_on(rt::spawn("test", wake_both_ways(rt::Channel<int>::bounded(2))).join());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
