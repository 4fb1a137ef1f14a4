// The inbox a loop waits on for several sources, on the caller-driven runtime: every task runs on
// the test thread when the test lets it, and time moves only when the test advances the clock.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/runtime/inbox.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"

using namespace std::chrono_literals;
namespace rt = dorv::rt;
using boost::asio::awaitable;

namespace {

std::unique_ptr<rt::Runtime> make_driven_runtime() {
  auto r = rt::Runtime::build({.caller_driven = true});
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// Puts `first`, `first + 1`, … `count` items into `slot`, counting each put that went in.
awaitable<void> count_into(rt::Inbox::Slot<int> slot, int first, int count, std::shared_ptr<int> put) {
  for (int i = 0; i < count; ++i) {
    const int item = first + i;  // named: g++ 12 mishandles temporaries passed to coroutines
    if (!co_await slot.put(item)) co_return;
    ++*put;
  }
}

awaitable<void> tick_every(rt::ManualClock& clock, rt::Inbox::Flag tick) {
  for (;;) {
    co_await clock.sleep_for(1s);
    tick.raise();
  }
}

}  // namespace

// Two queue sources taken in turn, and a ticking one: each source's items come once and in order,
// a bounded source never runs more than the item in hand ahead of its loop, and ticks that come
// while nobody looks count once.
TEST(Inbox, SourcesTakenInTurnWithBackPressureAndCoalescedTicks) {
  auto runtime = make_driven_runtime();
  rt::ManualClock clock;
  struct Seen {
    std::vector<int> order;
    int max_ahead = 0;
  } seen;
  auto a_put = std::make_shared<int>(0), b_put = std::make_shared<int>(0);
  rt::Inbox inbox;
  auto a = inbox.slot<int>(1), b = inbox.slot<int>(1);
  auto tick = inbox.flag();
  inbox.add_source("a", count_into(a, 1, 4, a_put));
  inbox.add_source("b", count_into(b, 10, 4, b_put));
  inbox.add_source("ticks", tick_every(clock, tick));

  auto loop = rt::spawn("loop", [](rt::Inbox& inbox, rt::Inbox::Slot<int> a, rt::Inbox::Slot<int> b,
                                   std::shared_ptr<int> a_put, Seen& seen) -> awaitable<void> {
    int a_taken = 0;
    while (seen.order.size() < 8) {
      bool any = false;
      if (auto v = a.take()) {
        any = true;
        ++a_taken;
        seen.max_ahead = std::max(seen.max_ahead, *a_put - a_taken);
        seen.order.push_back(*v);
      }
      if (auto v = b.take()) {
        any = true;
        seen.order.push_back(*v);
      }
      if (!any) co_await inbox.wait();
    }
  }(inbox, a, b, a_put, seen));
  runtime->run_until_idle();
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(seen.order, (std::vector<int>{1, 10, 2, 11, 3, 12, 4, 13}));
  EXPECT_LE(seen.max_ahead, 1) << "a bounded source ran ahead of its loop";
  EXPECT_EQ(*a_put, 4);
  EXPECT_EQ(*b_put, 4);
  EXPECT_TRUE(runtime->block_on(loop.join()).ok());

  EXPECT_FALSE(tick.take());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(clock.sleepers(), 1u);
    clock.advance(1s);
    runtime->run_until_idle();
  }
  EXPECT_TRUE(tick.take());
  EXPECT_FALSE(tick.take()) << "two ticks while nobody looked count once";
}

// A closed slot: a source waiting for room gives up (its put is false) and the loop still takes
// what was in it. A loop cancelled in its wait ends as cancelled; the ring that comes afterwards is
// kept for the next wait. stop() ends every source, wherever it waits.
TEST(Inbox, ClosingCancellingAndStopping) {
  auto runtime = make_driven_runtime();
  rt::ManualClock clock;
  rt::Inbox inbox;
  auto slot = inbox.slot<int>(1);
  auto put = std::make_shared<int>(0);
  inbox.add_source("writer", count_into(slot, 1, 3, put));
  runtime->run_until_idle();
  EXPECT_EQ(*put, 1) << "the second put waits for room";
  slot.close();
  runtime->run_until_idle();
  EXPECT_EQ(*put, 1);
  EXPECT_EQ(slot.take(), 1);
  EXPECT_EQ(slot.take(), std::nullopt);
  int late = 5;
  EXPECT_FALSE(slot.try_put(late));

  runtime->block_on(inbox.wait());  // takes the ring the writer left
  auto waiting = rt::spawn("waiting loop", [](rt::Inbox& inbox) -> awaitable<void> { co_await inbox.wait(); }(inbox));
  runtime->run_until_idle();
  EXPECT_FALSE(waiting.is_finished());
  waiting.abort();
  runtime->run_until_idle();
  auto joined = runtime->block_on(waiting.join());
  ASSERT_FALSE(joined.ok());
  EXPECT_NE(joined.error().joined().find("cancelled"), std::string::npos) << joined.error().joined();

  auto flag = inbox.flag();
  flag.raise();  // nobody waits: remembered
  bool woke = false;
  auto next = rt::spawn("next loop", [](rt::Inbox& inbox, bool& woke) -> awaitable<void> {
    co_await inbox.wait();
    woke = true;
  }(inbox, woke));
  runtime->run_until_idle();
  EXPECT_TRUE(woke);

  auto parked = inbox.slot<int>(1);
  int filler = 0;
  ASSERT_TRUE(parked.try_put(filler));
  auto parked_put = std::make_shared<int>(0);
  inbox.add_source("parked on a full slot", count_into(parked, 1, 1, parked_put));
  inbox.add_source("asleep", tick_every(clock, flag));
  runtime->run_until_idle();
  EXPECT_EQ(clock.sleepers(), 1u);
  runtime->block_on(inbox.stop());
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_EQ(*parked_put, 0);
}

// Many sources on one shared slot and one loop: each source's items arrive once, in its order, and
// an inbox dropped with its sources still waiting aborts them.
TEST(Inbox, ManySourcesOneLoopAndDroppingAborts) {
  auto runtime = make_driven_runtime();
  constexpr int kSources = 64, kEach = 3;
  std::vector<int> next_expected(kSources, 0);
  bool in_order = true;
  int taken = 0;
  {
    rt::Inbox inbox;
    auto shared = inbox.slot<int>(4);
    for (int s = 0; s < kSources; ++s)
      inbox.add_source("source " + std::to_string(s), count_into(shared, s * 100, kEach, std::make_shared<int>(0)));
    auto loop = rt::spawn("loop", [](rt::Inbox& inbox, rt::Inbox::Slot<int> shared, std::vector<int>& next,
                                     bool& in_order, int& taken) -> awaitable<void> {
      while (taken < kSources * kEach) {
        auto v = shared.take();
        if (!v) {
          co_await inbox.wait();
          continue;
        }
        const int source = *v / 100, item = *v % 100;
        if (item != next[source]) in_order = false;
        next[source] = item + 1;
        ++taken;
      }
    }(inbox, shared, next_expected, in_order, taken));
    runtime->run_until_idle();
    EXPECT_TRUE(loop.is_finished());

    // Left waiting when the inbox goes: a source parked on a full slot.
    auto full = inbox.slot<int>(1);
    inbox.add_source("stuck", count_into(full, 0, 2, std::make_shared<int>(0)));
    runtime->run_until_idle();
  }
  EXPECT_EQ(taken, kSources * kEach);
  EXPECT_TRUE(in_order);
  // The dropped inbox aborted the stuck source; once it has unwound nothing is left to run.
  runtime->run_until_idle();
  EXPECT_EQ(runtime->run_until_idle(), 0u);
}

// The wake-all signal remembers nothing: a wake before the registration is lost, one between the
// registration and the wait is kept, and one wake reaches every registered waiter.
TEST(WakeAll, WakeUpsAreNotRememberedButReachEveryRegisteredWaiter) {
  auto runtime = make_driven_runtime();
  rt::WakeAll signal;
  signal.wake_all();  // before anyone registered: lost
  int woken = 0;
  auto waiter = [](rt::WakeAll& s, int& woken) -> awaitable<void> {
    auto w = s.register_waiter();
    co_await w.wait();
    ++woken;
  };
  auto first = rt::spawn("first", waiter(signal, woken));
  auto second = rt::spawn("second", waiter(signal, woken));
  runtime->run_until_idle();
  EXPECT_EQ(woken, 0);
  signal.wake_all();
  runtime->run_until_idle();
  EXPECT_EQ(woken, 2);

  auto early = signal.register_waiter();
  signal.wake_all();  // between registration and wait: kept
  runtime->block_on(early.wait());

  rt::Event done;
  auto on_event = rt::spawn("event", [](rt::Event& e, int& woken) -> awaitable<void> {
    co_await e.wait();
    ++woken;
  }(done, woken));
  runtime->run_until_idle();
  done.set();
  runtime->run_until_idle();
  EXPECT_EQ(woken, 3);
  runtime->block_on(done.wait());  // set for good
}
