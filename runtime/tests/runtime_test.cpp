#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dorv/runtime/buffers.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/signal.hpp"
#include "dorv/runtime/sync.hpp"
#include "dorv/runtime/task.hpp"

using namespace std::chrono_literals;
namespace rt = dorv::rt;
using boost::asio::awaitable;

namespace {

std::unique_ptr<rt::Runtime> make_runtime(std::size_t workers = 4) {
  auto r = rt::Runtime::build({.worker_threads = workers});
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

// For timer tests: the test thread runs every task, so a test starts its tasks, advances a manual
// clock and checks, with nothing to wait for.
std::unique_ptr<rt::Runtime> make_driven_runtime() {
  auto r = rt::Runtime::build({.caller_driven = true});
  EXPECT_TRUE(r.ok());
  return std::move(r).value();
}

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Lets other threads run until `pred` holds (bounded, so a fault fails instead of hanging).
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

}  // namespace

TEST(Runtime, SpawnedTasksRunOnWorkersAndJoin) {
  auto runtime = make_runtime();
  auto result = runtime->block_on([]() -> awaitable<dorv::Result<std::string>> {
    auto t = rt::spawn("worker task", []() -> awaitable<std::string> { co_return thread_name(); }());
    co_return co_await t.join();
  }());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(*result, "dorv-worker");
}

TEST(Runtime, TaskReturningResultJoinsFlat) {
  auto runtime = make_runtime();
  auto result = runtime->block_on([]() -> awaitable<dorv::Result<int>> {
    auto t = rt::spawn("t", []() -> awaitable<dorv::Result<int>> { co_return dorv::Error("inner"); }());
    co_return co_await t.join();
  }());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().report(), "Error: inner\n");
}

TEST(Runtime, AbortedAndPanickedTasksNameTheTask) {
  auto runtime = make_runtime();
  rt::Event never;
  auto [aborted, panicked] = runtime->block_on([&]() -> awaitable<std::pair<dorv::Result<void>, dorv::Result<void>>> {
    auto waiting = rt::spawn("ssh task", [](rt::Event& e) -> awaitable<void> { co_await e.wait(); }(never));
    auto throwing = rt::spawn("serve task", []() -> awaitable<void> {
      throw std::runtime_error("boom");
      co_return;
    }());
    waiting.abort();
    auto a = co_await waiting.join();
    auto p = co_await throwing.join();
    co_return std::make_pair(std::move(a), std::move(p));
  }());
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error().report(), "Error: ssh task\n\nCaused by:\n    task was cancelled\n");
  ASSERT_FALSE(panicked.ok());
  EXPECT_EQ(panicked.error().report(), "Error: serve task\n\nCaused by:\n    task panicked: boom\n");
}

TEST(Runtime, AbortWhileWaitingOnTwoOperationsIsACancellationNotAPanic) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto runtime = make_runtime();
  auto r = runtime->block_on([]() -> awaitable<dorv::Result<void>> {
    auto both = rt::spawn("warm-up", []() -> awaitable<void> {
      co_await (rt::system_clock().sleep_for(1h) || rt::system_clock().sleep_for(1h));
    }());
    co_await rt::system_clock().sleep_for(10ms);  // let both waits start
    both.abort();
    co_return co_await both.join();
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().report(), "Error: warm-up\n\nCaused by:\n    task was cancelled\n");
}

TEST(Runtime, AbortCancelsARealTimerAndFinishedTaskKeepsItsValue) {
  auto runtime = make_runtime();
  auto r = runtime->block_on([]() -> awaitable<std::pair<dorv::Result<void>, dorv::Result<int>>> {
    auto sleeper = rt::spawn("sleep task", []() -> awaitable<void> { co_await rt::system_clock().sleep_for(1h); }());
    auto quick = rt::spawn("quick task", []() -> awaitable<int> { co_return 7; }());
    auto v = co_await quick.join();
    quick.abort();  // too late: it already ended
    sleeper.abort();
    auto s = co_await sleeper.join();
    co_return std::make_pair(std::move(s), std::move(v));
  }());
  EXPECT_FALSE(r.first.ok());
  ASSERT_TRUE(r.second.ok());
  EXPECT_EQ(*r.second, 7);
}

// A detached task parked on a channel that only its own frame keeps: the channel holds the waiter,
// the waiter holds the frame, the frame holds the channel. Shutdown must still release it all.
TEST(Runtime, ShutdownReleasesTasksParkedOnTheirOwnWaits) {
  std::weak_ptr<rt::Channel<int>> channel;
  {
    auto runtime = make_runtime(2);
    runtime->block_on([](std::weak_ptr<rt::Channel<int>>& out) -> awaitable<void> {
      auto ch = rt::Channel<int>::unbounded();
      out = ch;
      auto parked = rt::spawn("parked task", [](std::shared_ptr<rt::Channel<int>> ch) -> awaitable<void> {
        (void)co_await ch->recv();
      }(ch));
      co_await rt::system_clock().sleep_for(20ms);  // let it park; its handle is then dropped
    }(channel));
    EXPECT_FALSE(channel.expired());
  }
  EXPECT_TRUE(channel.expired());
}

TEST(Runtime, BlockingPoolRunsClosuresOffTheWorkers) {
  auto runtime = make_runtime(1);
  auto r = runtime->block_on([]() -> awaitable<dorv::Result<int>> {
    // More concurrent blocking jobs than workers: the pool grows instead of queueing them.
    std::atomic<int> inside{0};
    std::vector<rt::Task<std::string>> jobs;
    for (int i = 0; i < 4; ++i)
      jobs.push_back(rt::spawn_blocking("prompt task", [&inside] {
        ++inside;
        for (int k = 0; k < 2000 && inside.load() < 4; ++k) std::this_thread::sleep_for(1ms);
        return thread_name();
      }));
    for (auto& j : jobs) {
      auto name = co_await j.join();
      if (!name.ok() || *name != "dorv-blocking") co_return dorv::Error("bad blocking thread");
    }
    if (inside.load() != 4) co_return dorv::Error("jobs did not run side by side");
    auto thrown = co_await rt::run_blocking("scp task", []() -> int { throw std::runtime_error("child vanished"); });
    if (thrown.ok() || thrown.error().message() != "scp task") co_return dorv::Error("panic not reported");
    co_return co_await rt::run_blocking("ssh task", [] { return 42; });
  }());
  ASSERT_TRUE(r.ok()) << r.error().report();
  EXPECT_EQ(*r, 42);
}

TEST(Runtime, TwoJobsSubmittedTogetherWithOneIdleThreadRunSideBySide) {
  auto runtime = make_runtime(1);
  auto r = runtime->block_on([]() -> awaitable<dorv::Result<void>> {
    auto warm = co_await rt::run_blocking("warm task", [] { return 1; });  // leaves one idle thread
    if (!warm.ok()) co_return dorv::Error("warm-up failed");
    std::atomic<int> inside{0};
    std::vector<rt::Task<int>> jobs;
    for (int i = 0; i < 2; ++i)
      jobs.push_back(rt::spawn_blocking("stdin task", [&inside] {
        ++inside;
        for (int k = 0; k < 2000 && inside.load() < 2; ++k) std::this_thread::sleep_for(1ms);
        return inside.load();
      }));
    for (auto& j : jobs) {
      auto seen = co_await j.join();
      if (!seen.ok() || *seen != 2) co_return dorv::Error("the second job waited for the first");
    }
    co_return dorv::Result<void>();
  }());
  ASSERT_TRUE(r.ok()) << r.error().report();
}

TEST(Runtime, ManualClockWakesLongSleepersOnlyWhenAdvanced) {
  auto runtime = make_driven_runtime();
  rt::ManualClock clock;
  bool woke = false;
  auto task = rt::spawn("timer task", [](rt::ManualClock& c, bool& w) -> awaitable<void> {
    co_await c.sleep_for(2h);
    w = true;
  }(clock, woke));
  runtime->run_until_idle();
  ASSERT_EQ(clock.sleepers(), 1u);
  clock.advance(1h);
  runtime->run_until_idle();
  EXPECT_FALSE(woke);
  auto wall = clock.wall_now();
  clock.advance(1h);
  EXPECT_EQ(clock.wall_now() - wall, std::chrono::hours(1));
  runtime->run_until_idle();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(runtime->block_on(task.join()).ok());
}

// The tasks of a caller-driven runtime run on the test thread alone, and a task still parked when
// the runtime goes is cancelled and unwound there (what it owns is released, not leaked).
TEST(Runtime, CallerDrivenRuntimeRunsTasksOnItsThreadAndUnwindsThemAtTheEnd) {
  auto runtime = make_driven_runtime();
  auto ch = rt::Channel<int>::unbounded();
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  const auto test_thread = std::this_thread::get_id();
  bool on_test_thread = false;
  auto parked = rt::spawn("parked task", [](std::shared_ptr<rt::Channel<int>> c, std::shared_ptr<int> keep,
                                             std::thread::id home, bool& same) -> awaitable<void> {
    same = std::this_thread::get_id() == home;
    co_await c->recv();
    ++*keep;
  }(ch, std::move(owned), test_thread, on_test_thread));
  EXPECT_FALSE(on_test_thread) << "nothing runs before the test thread drives it";
  EXPECT_GT(runtime->run_until_idle(), 0u);
  EXPECT_TRUE(on_test_thread);
  EXPECT_EQ(runtime->run_until_idle(), 0u);
  EXPECT_FALSE(parked.is_finished());
  EXPECT_FALSE(watch.expired());
  runtime.reset();
  EXPECT_TRUE(parked.is_finished());
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, BoundedChannelWaitsForRoomAndDrainsAfterClose) {
  auto runtime = make_runtime();
  auto ch = rt::Channel<int>::bounded(2);
  auto got = runtime->block_on([&]() -> awaitable<std::vector<int>> {
    auto producer = rt::spawn("producer", [](std::shared_ptr<rt::Channel<int>> c) -> awaitable<bool> {
      for (int i = 0; i < 10; ++i)
        if (!co_await c->send(i)) co_return false;
      c->close();
      co_return true;
    }(ch));
    std::vector<int> out;
    while (auto v = co_await ch->recv()) {
      out.push_back(*v);
      if (ch->size() > 2) out.push_back(-1);  // the bound was not kept
    }
    auto sent = co_await producer.join();
    if (!sent.ok() || !*sent) out.push_back(-2);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  int item = 1;
  EXPECT_FALSE(ch->try_send(item));  // closed
}

TEST(Runtime, UnboundedChannelAndAbortedReceiverLosesNoItem) {
  auto runtime = make_runtime();
  auto ch = rt::Channel<std::string>::unbounded();
  auto r = runtime->block_on([&]() -> awaitable<std::optional<std::string>> {
    auto stuck = rt::spawn("receiver", [](std::shared_ptr<rt::Channel<std::string>> c) -> awaitable<std::optional<std::string>> {
      co_return co_await c->recv();
    }(ch));
    while (!stuck.is_finished() && ch->size() == 0) {
      co_await rt::system_clock().sleep_for(5ms);
      break;
    }
    stuck.abort();
    auto j = co_await stuck.join();
    if (j.ok()) co_return std::string("receiver was not cancelled");
    for (int i = 0; i < 1000; ++i) {
      std::string s = "item";
      if (!ch->try_send(s)) co_return std::string("send failed");
    }
    auto v = co_await ch->recv();
    if (ch->size() != 999) co_return std::string("item lost");
    co_return v;
  }());
  EXPECT_EQ(r, std::optional<std::string>("item"));
}

TEST(Runtime, MutexSerialisesAcrossSuspensionsAndEventWakesAll) {
  auto runtime = make_runtime();
  rt::Mutex mu;
  rt::Event go;
  int counter = 0;  // guarded by mu
  bool overlap = false;
  auto ok = runtime->block_on([&]() -> awaitable<bool> {
    std::vector<rt::Task<void>> tasks;
    for (int i = 0; i < 16; ++i)
      tasks.push_back(rt::spawn("adder", [](rt::Event& go, rt::Mutex& mu, int& counter, bool& overlap) -> awaitable<void> {
        co_await go.wait();
        for (int k = 0; k < 20; ++k) {
          auto g = co_await mu.lock();
          int seen = counter;
          co_await rt::system_clock().sleep_for(std::chrono::microseconds(10));
          if (counter != seen) overlap = true;
          counter = seen + 1;
        }
      }(go, mu, counter, overlap)));
    go.set();
    for (auto& t : tasks)
      if (!(co_await t.join()).ok()) co_return false;
    co_return true;
  }());
  EXPECT_TRUE(ok);
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 16 * 20);
  rt::Semaphore sem(2);
  auto a = sem.try_acquire(), b = sem.try_acquire(), c = sem.try_acquire();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(c);
  a.release();
  EXPECT_EQ(sem.available(), 1u);
}

TEST(Runtime, WorkerCountRule) {
  unsetenv("DORV_WORKER_THREADS");
  auto def = rt::worker_count_from_env();
  ASSERT_TRUE(def.ok());
  EXPECT_EQ(*def, std::max(1u, std::thread::hardware_concurrency()));
  struct Case {
    const char* value;
    bool ok;
    std::size_t n;
  } cases[] = {{"3", true, 3}, {"1", true, 1}, {"0", false, 0}, {"", false, 0}, {"-2", false, 0}, {"4x", false, 0}};
  for (const auto& c : cases) {
    setenv("DORV_WORKER_THREADS", c.value, 1);
    auto r = rt::worker_count_from_env();
    EXPECT_EQ(r.ok(), c.ok) << c.value;
    if (c.ok && r.ok()) {
      EXPECT_EQ(*r, c.n);
    }
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().message().find("DORV_WORKER_THREADS"), std::string::npos);
    }
  }
  setenv("DORV_WORKER_THREADS", "2", 1);
  auto built = rt::Runtime::build();
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->worker_threads(), 2u);
  unsetenv("DORV_WORKER_THREADS");
}

TEST(Runtime, CtrlCIsDeliveredThroughTheRuntime) {
  // A registration of our own keeps Asio's SIGINT handler installed for the whole test, so a signal
  // sent before or after the task's wait cannot end the test program.
  boost::asio::io_context keep_ctx;
  boost::asio::signal_set keep(keep_ctx, SIGINT);
  auto runtime = make_runtime();
  auto task = runtime->block_on([]() -> awaitable<rt::Task<void>> {
    co_return rt::spawn("ctrl-c task", rt::ctrl_c());
  }());
  ASSERT_TRUE(eventually([&] {
    ::kill(::getpid(), SIGINT);
    return task.is_finished();
  }));
  EXPECT_TRUE(runtime->block_on(task.join()).ok());
}

// A press that comes after the watch is made but before anything waits is kept for the wait: the
// hint "Ctrl+C to ..." is printed before the command starts waiting.
TEST(Runtime, CtrlCWatchKeepsASignalThatCameBeforeTheWait) {
  auto runtime = make_runtime();
  auto ended = runtime->block_on([]() -> awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    rt::CtrlCWatch watch(co_await boost::asio::this_coro::executor);
    ::kill(::getpid(), SIGINT);
    auto r = co_await (watch.wait() || rt::system_clock().sleep_for(5s));
    co_return r.index() == 0;
  }());
  EXPECT_TRUE(ended);
}

// Asio's `||` on awaitables cancels the loser through its slot; the runtime's waits and the
// manual clock must both honour that, so `recv() || sleep_for()` is a usable timeout.
TEST(Runtime, WaitsComposeWithAsioOrAsTimeouts) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto runtime = make_driven_runtime();
  rt::ManualClock clock;
  auto ch = rt::Channel<int>::unbounded();
  auto timed_out = rt::spawn("timeout task", [](std::shared_ptr<rt::Channel<int>> c, rt::ManualClock& k) -> awaitable<bool> {
    auto r = co_await (c->recv() || k.sleep_for(10min));
    co_return r.index() == 1;
  }(ch, clock));
  runtime->run_until_idle();
  ASSERT_EQ(clock.sleepers(), 1u);
  clock.advance(10min);
  runtime->run_until_idle();
  ASSERT_TRUE(timed_out.is_finished());
  auto first = runtime->block_on(timed_out.join());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  // The cancelled receive left no waiter behind that could swallow the next item.
  auto got = rt::spawn("recv task", [](std::shared_ptr<rt::Channel<int>> c, rt::ManualClock& k) -> awaitable<int> {
    auto r = co_await (c->recv() || k.sleep_for(10min));
    co_return r.index() == 0 ? std::get<0>(r).value_or(-1) : -2;
  }(ch, clock));
  runtime->run_until_idle();
  ASSERT_EQ(clock.sleepers(), 1u);
  int v = 5;
  ASSERT_TRUE(ch->try_send(v));
  runtime->run_until_idle();
  ASSERT_TRUE(got.is_finished());
  auto second = runtime->block_on(got.join());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 5);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A task spawned on a worker stays on that worker's thread, a spawn from the block_on thread goes
// to the first home, and next_home hands out every home in turn.
TEST(Runtime, TasksLiveOnTheirSpawnersHomeUnlessPlaced) {
  auto runtime = make_runtime(3);
  using Ids = std::vector<std::thread::id>;
  auto ids = runtime->block_on([]() -> awaitable<dorv::Result<Ids>> {
    auto outer = rt::spawn("outer", []() -> awaitable<dorv::Result<Ids>> {
      auto inner = rt::spawn("inner", []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
      auto inner_id = co_await inner.join();
      if (!inner_id.ok()) co_return std::move(inner_id).error();
      co_return Ids{std::this_thread::get_id(), *inner_id};
    }());
    auto first = co_await outer.join();
    if (!first.ok()) co_return first;
    for (int i = 0; i < 4; ++i) {
      auto placed = rt::spawn_on(rt::Runtime::current()->next_home(), "placed",
                                 []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }());
      auto id = co_await placed.join();
      if (!id.ok()) co_return std::move(id).error();
      first->push_back(*id);
    }
    co_return first;
  }());
  ASSERT_TRUE(ids.ok()) << ids.error().joined();
  const Ids& v = *ids;
  ASSERT_EQ(v.size(), 6u);
  EXPECT_NE(v[0], std::this_thread::get_id());
  EXPECT_EQ(v[1], v[0]);  // the inner task on its spawner's thread
  EXPECT_EQ(v[2], v[0]);  // the first home is the one spawns from this thread went to
  EXPECT_NE(v[3], v[2]);
  EXPECT_NE(v[4], v[3]);
  EXPECT_NE(v[4], v[2]);
  EXPECT_EQ(v[5], v[2]);  // round the three homes and back
}

// Work placed beside a home never lands on it, however the turn stands; with one home there is
// no other to give.
TEST(Runtime, NextHomeBesidesSkipsTheGivenHome) {
  {
    auto single = make_runtime(1);
    EXPECT_FALSE(single->next_home_besides(single->home()).has_value());
  }
  auto runtime = make_runtime(2);
  auto ok = runtime->block_on([]() -> awaitable<dorv::Result<bool>> {
    auto* r = rt::Runtime::current();
    auto here = r->home();
    for (int i = 0; i < 5; ++i) {
      auto other = r->next_home_besides(here);
      if (!other || *other == here) co_return false;
    }
    co_return true;
  }());
  ASSERT_TRUE(ok.ok()) << ok.error().joined();
  EXPECT_TRUE(*ok);
}

TEST(Runtime, DataPathBuffersAreReusedOnTheirThread) {
  auto a = rt::take_buffer(16 * 1024 + 30);  // a sealed frame
  EXPECT_EQ(a.size(), 16u * 1024 + 30);
  const auto* where = a.data();
  a.resize(100);
  rt::give_buffer(std::move(a));
  auto b = rt::take_buffer(16 * 1024 + 64);  // room for a message read: a little more
  EXPECT_EQ(b.size(), 16u * 1024 + 64);
  EXPECT_EQ(b.data(), where);
  // Far larger than anything kept: fresh memory, and a small one is not kept at all.
  auto big = rt::take_buffer(200 * 1024);
  EXPECT_NE(big.data(), where);
  std::vector<std::uint8_t> tiny(10);
  rt::give_buffer(std::move(tiny));
  rt::give_buffer(std::move(b));
  auto c = rt::take_buffer(1000);
  EXPECT_EQ(c.data(), where);
}
