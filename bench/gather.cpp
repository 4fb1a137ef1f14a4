// Time to a complete gather result on loopback, beside the bare TURN allocation a user would
// otherwise wait for, in the same run: over UDP with one server and with two server entries
// gathered in parallel (they should cost the slowest, not the sum), and on the TLS path beside a
// bare allocation over TLS.
#include <benchmark/benchmark.h>

#include <boost/asio/this_coro.hpp>

#include <chrono>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/turn_tls.hpp"
#include "support/coturn.hpp"
#include "support/test_ca.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using asio::awaitable;

// Times TURN allocations and gathers against a local coturn, with each coroutine measuring its own
// seconds and handing them back as the iteration time. The coroutines run on a two-thread runtime
// while the benchmark thread waits in block. The runtime, the certificate authority and the server
// are function-local statics, built on first use and shared by the cases. Creating the server also
// registers its root certificate and TLS address, so each case calls server() before its first
// request.
rt::Runtime& runtime() {
  static auto r = [] {
    set_local_probe_addr(SocketAddr(asio::ip::make_address("127.0.0.1"), 53));
    return std::move(rt::Runtime::build({.worker_threads = 2})).value();
  }();
  return *r;
}
dorv_test::TestCa& ca() {
  static dorv_test::TestCa c;
  return c;
}
struct Server {
  dorv_test::Coturn coturn{dorv_test::CoturnOptions{.tls_cert = ca().cert_file(), .tls_key = ca().key_file()}};
  // Members are initialised in declaration order, so this must stay below coturn, whose port it
  // reads.
  std::uint16_t tls_port = coturn.tls_port();
  Server() {
    turn_tls::set_extra_roots({ca().ca_pem()});
    set_tls_turn_server({"localhost", tls_port});
  }
};
Server& server() {
  static Server s;
  return s;
}
template <class T>
T block(awaitable<T> aw) {
  // Spawns the coroutine as a task and holds the calling thread until it has been joined, so
  // whatever the coroutine borrows from the caller's frame stays alive for its whole run.
  return runtime().block_on(rt::spawn("bench", std::move(aw)).join()).value();
}
TurnSettings settings(std::vector<std::string> hosts);
// One server; built outside the coroutines (GCC 12 mishandles braced lists inside them).
TurnSettings settings_one(const std::string& host) { return settings(std::vector<std::string>{host}); }
TurnSettings settings(std::vector<std::string> hosts) {
  std::vector<std::string> urls;
  for (auto& h : hosts) urls.push_back("turn:" + h + "?transport=udp");
  return turn_config_from_urls(urls, dorv_test::Coturn::kUser, dorv_test::Coturn::kPassword);
}
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_BareUdpAllocation(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    // The lambda is a temporary that lives until the end of this full expression, and block
    // returns within it. Storing the awaitable and running it in a later statement would leave the
    // coroutine with a dangling reference to its captures.
    state.SetIterationTime(block([&]() -> awaitable<double> {
      auto start = std::chrono::steady_clock::now();
      auto socket = std::move(co_await bind_udp_any()).value();
      auto d = demux::spawn_demux(socket, *parse_socket_addr(s.coturn.v4()));
      auto alloc = co_await turn_allocate(d.turn_conn, s.coturn.v4(), settings_one(s.coturn.v4()));
      if (!alloc) throw std::runtime_error(alloc.error().joined());
      // The elapsed time is computed before the locals are destroyed, so tearing down the
      // allocation, the demux and the socket is not counted.
      co_return seconds_since(start);
    }()));
  }
}

void gather_udp_bench(benchmark::State& state, std::vector<std::string> hosts) {
  for (auto _ : state) {
    state.SetIterationTime(block([&]() -> awaitable<double> {
      // Built before the clock starts, so turning the hosts into URLs and settings is not part of
      // the gather time.
      auto st = settings(hosts);
      auto start = std::chrono::steady_clock::now();
      auto out = co_await gather(turn_udp_servers(st), st);
      if (!out.udp) throw std::runtime_error("no UDP gather");
      auto g = finish_gather(dual::attach_ipv6_side(gather_result_udp(std::move(out.udp->first), false), std::move(out.ipv6)));
      co_return seconds_since(start);
    }()));
  }
}
void BM_GatherUdpOneServer(benchmark::State& state) { gather_udp_bench(state, {server().coturn.v4()}); }
void BM_GatherUdpTwoEntries(benchmark::State& state) {
  auto p = std::to_string(server().coturn.port());
  // Two entries of one server under two names: two drivers, two allocations at once.
  gather_udp_bench(state, {"127.0.0.1:" + p, "localhost:" + p});
}

void BM_BareTlsAllocation(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    state.SetIterationTime(block([&]() -> awaitable<double> {
      auto start = std::chrono::steady_clock::now();
      auto alloc = co_await turn_tls_allocate(settings_one(s.coturn.v4()));
      if (!alloc) throw std::runtime_error(alloc.error().joined());
      co_return seconds_since(start);
    }()));
  }
}
void BM_GatherTls(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    state.SetIterationTime(block([&]() -> awaitable<double> {
      auto start = std::chrono::steady_clock::now();
      auto g = co_await gather_tls(settings_one(s.coturn.v4()));
      if (!g) throw std::runtime_error(g.error().joined());
      co_return seconds_since(start);
    }()));
  }
}

// Manual time makes the library use the values given to SetIterationTime, which leaves out the
// task spawn and the join. The count is fixed at 20 passes.
BENCHMARK(BM_BareUdpAllocation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GatherUdpOneServer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GatherUdpTwoEntries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_BareTlsAllocation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_GatherTls)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
