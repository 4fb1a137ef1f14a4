// TURN over UDP through a lab coturn on loopback: the latency of one allocation (the 401
// round-trip included), and the rate of 1200-byte datagrams relayed between two allocations beside
// the same datagrams sent straight between two loopback UDP sockets, in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/turn.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/turn_config.hpp"
#include "support/coturn.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using asio::awaitable;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kDatagram = 1200;
constexpr int kCount = 20000;
constexpr int kWindow = 64;  // datagrams in flight before the sender waits for the receiver

// Built on first use and shared by all the benchmarks here, so starting its threads falls outside
// the timed sections.
rt::Runtime& runtime() {
  static auto r = std::move(rt::Runtime::build({.worker_threads = 2})).value();
  return *r;
}
// Started by the first benchmark that asks for it; a run filtered to the raw loopback case never
// needs a coturn.
dorv_test::Coturn& coturn() {
  static dorv_test::Coturn c;
  return c;
}
// Bridges the synchronous benchmark functions to the coroutines: the work runs as a task on the
// shared runtime while the calling thread waits for its result.
template <class T>
T block(awaitable<T> aw) {
  return runtime().block_on(rt::spawn("bench", std::move(aw)).join()).value();
}

// Serves as a plain delay and, joined with || to a receive, as that receive's timeout.
awaitable<void> sleep(std::chrono::microseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// One end of the relayed path. The allocation talks through the demultiplexer's turn_conn, so the
// two are kept together; members are destroyed in reverse order, which lets the allocation go
// first.
struct Side {
  demux::Demux demux;
  TurnAllocation alloc;
};
awaitable<Side> make_side() {
  auto socket = std::move(co_await bind_udp_any()).value();
  auto server = coturn().v4();
  // The allocation starts out empty because turn_allocate needs the turn_conn that the
  // demultiplexer in this same object provides.
  Side s{demux::spawn_demux(socket, *parse_socket_addr(server)), {}};
  auto settings = turn_config_from_urls({}, dorv_test::Coturn::kUser, dorv_test::Coturn::kPassword);
  s.alloc = std::move(co_await turn_allocate(s.demux.turn_conn, server, settings)).value();
  co_return s;
}

void BM_TurnAllocate(benchmark::State& state) {
  for (auto _ : state) {
    auto elapsed = block([]() -> awaitable<double> {
      auto socket = std::move(co_await bind_udp_any()).value();
      auto server = coturn().v4();
      auto d = demux::spawn_demux(socket, *parse_socket_addr(server));
      auto settings = turn_config_from_urls({}, dorv_test::Coturn::kUser, dorv_test::Coturn::kPassword);
      // The clock starts once the socket, the demultiplexer and, on the first round, the coturn
      // itself are up, and it is read before the relay is closed, so set-up and teardown stay out
      // of the figure.
      auto start = std::chrono::steady_clock::now();
      auto alloc = co_await turn_allocate(d.turn_conn, server, settings);
      auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!alloc) throw std::runtime_error(alloc.error().joined());
      co_await close_relay(alloc->relay_conn, alloc->client);
      co_return took;
    }());
    state.SetIterationTime(elapsed);
  }
}
BENCHMARK(BM_TurnAllocate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

// Sends kCount datagrams through `send`, at most kWindow ahead of what `received` has counted,
// while `receive` counts; gives (seconds, datagrams received).
template <class Send, class Receive>
awaitable<std::pair<double, int>> blast(Send send, Receive receive) {
  using namespace asio::experimental::awaitable_operators;
  // Shared by the two coroutines below: the receiver adds to it and the sender reads it to pace
  // itself. It lives in this frame, which outlasts both because the joint await returns only when
  // both have ended.
  std::atomic<int> received{0};
  auto start = std::chrono::steady_clock::now();
  auto sender = [&]() -> awaitable<void> {
    for (int i = 0; i < kCount; ++i) {
      // Yield while the window is full; after a while a lost datagram no longer holds it shut.
      auto waited = std::chrono::steady_clock::now();
      // With nothing received yet, datagrams 0 to 64 go out at once and number 65 waits. A lost
      // datagram is never counted, so it keeps taking up a place in the window: after 10 losses
      // only 54 remain. The post puts this coroutine at the back of the queue so that the receiver
      // can run.
      while (i - received.load() > kWindow && std::chrono::steady_clock::now() - waited < 5ms)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_await send(i);
    }
    // Let the last ones arrive, then stop the receiver.
    for (int spins = 0; received.load() < kCount && spins < 100; ++spins) co_await sleep(1ms);
  };
  // The receivers loop without end, so it is the sender's return that finishes this and cancels
  // the pending receive.
  co_await (sender() || receive(received));
  // The wait for the last arrivals is part of the time: if a datagram is lost, at least 100 ms of
  // it are included.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return std::make_pair(secs, received.load());
}

// Rates count what arrived and not what was sent. If all 20000 arrive in 0.5 s, that gives 40000
// datagrams and 48 MB per second, with a megabyte as 10^6 bytes.
void report(benchmark::State& state, double secs, int got) {
  state.SetIterationTime(secs);
  state.counters["datagrams_per_s"] = got / secs;
  state.counters["MB_per_s"] = got * double(kDatagram) / secs / 1e6;
  state.counters["lost"] = kCount - got;
}

void BM_RelayedDatagrams(benchmark::State& state) {
  auto [a, b] = block([]() -> awaitable<std::pair<std::shared_ptr<Side>, std::shared_ptr<Side>>> {
    auto a = std::make_shared<Side>(co_await make_side());
    auto b = std::make_shared<Side>(co_await make_side());
    // Each side's first sends make its permission towards the other.
    Bytes mark = {'p', 'e', 'r', 'm'};
    // A TURN server drops what comes from a peer without a permission, so the first markers may
    // vanish. Repeating them in both directions, 20 ms apart, gives both permissions time to take
    // hold; the send results are ignored for that reason.
    for (int i = 0; i < 5; ++i) {
      (void)co_await a->alloc.relay_conn->send_to(mark, b->alloc.relayed_addr);
      (void)co_await b->alloc.relay_conn->send_to(mark, a->alloc.relayed_addr);
      co_await sleep(20ms);
    }
    co_return std::make_pair(a, b);
  }());
  for (auto _ : state) {
    // The sides are made once and reused for each round. They come in as parameters so that the
    // coroutine's own frame holds them while it runs.
    auto [secs, got] = block([](std::shared_ptr<Side> a, std::shared_ptr<Side> b) -> awaitable<std::pair<double, int>> {
      // Markers still queued from the warm-up do not count.
      Bytes buf(2048);
      using namespace asio::experimental::awaitable_operators;
      for (;;) {
        // Index 0 means a datagram came in before the 100 ms were up, so the loop ends after the
        // first quiet spell. This also clears stragglers from the round before.
        auto r = co_await (b->alloc.relay_conn->recv_from(buf) || sleep(100ms));
        if (r.index() != 0) break;
      }
      Bytes payload(kDatagram, 0x5A);
      co_return co_await blast(
          [&](int) -> awaitable<void> { (void)co_await a->alloc.relay_conn->send_to(payload, b->alloc.relayed_addr); },
          [&](std::atomic<int>& n) -> awaitable<void> {
            Bytes in(2048);
            for (;;) {
              auto r = co_await b->alloc.relay_conn->recv_from(in);
              // The size test keeps a late 4-byte marker out of the count. A failed receive is
              // passed over and the loop goes on.
              if (r && r->size == kDatagram) ++n;
            }
          });
    }(a, b));
    report(state, secs, got);
  }
}
BENCHMARK(BM_RelayedDatagrams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline goes through the same blast(), so the window, the tail wait and the datagram size
// match the relayed case and the two rates can be compared.
void BM_RawLoopbackDatagrams(benchmark::State& state) {
  for (auto _ : state) {
    auto [secs, got] = block([]() -> awaitable<std::pair<double, int>> {
      auto ex = co_await asio::this_coro::executor;
      auto loop = [&] {
        return std::make_shared<UdpSocket>(
            asio::ip::udp::socket(ex, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)));
      };
      auto from = loop(), to = loop();
      // The sockets bind to port 0, so the port the system chose has to be read back before
      // anything can be sent to it.
      SocketAddr target = *to->local_addr();
      Bytes payload(kDatagram, 0x5A);
      co_return co_await blast(
          [&](int) -> awaitable<void> {
            (void)from->send_to(payload, target);
            // This send is not awaited; the co_return makes the lambda a coroutine, as blast()
            // awaits whatever send gives it. The send's result is dropped, so a datagram that did
            // not go out shows up as lost.
            co_return;
          },
          [&](std::atomic<int>& n) -> awaitable<void> {
            Bytes in(2048);
            for (;;) {
              auto r = co_await to->recv_from(in);
              if (r) ++n;
            }
          });
    }());
    report(state, secs, got);
  }
}
BENCHMARK(BM_RawLoopbackDatagrams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
