// Relay API request latency on one reused connection against the lab relay (a Python process on
// loopback, so the figures are dominated by the stand-in): p50 and p99 per request, and requests
// per second over one connection.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dorv/platform/spawn.hpp"
#include "dorv/http/http_client.hpp"
#include "dorv/http/request.hpp"


namespace {

// Starts a Python relay as a child process, learns its port from the first line the child prints,
// and times one GET after another through a single client object. The Relay must outlive the
// requests, because its destructor stops the child. One untimed request comes before the loop, so
// the cost of connecting stays out of the samples. Each request is a coroutine run to its end on a
// local io_context, so starting the coroutine is part of the measured time.
std::string relay_script() {
  if (const char* src = std::getenv("DORV_SOURCE_DIR")) return std::string(src) + "/lab/relay/relay.py";
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "lab/relay/relay.py").string();
}

struct Relay {
  dorv::platform::Child child;
  int port = 0;
  Relay() {
    dorv::platform::SpawnOptions o;
    o.out = dorv::platform::ChildIo::pipe;
    o.end_with_parent = true;
    auto started = dorv::platform::spawn_child({"python3", relay_script(), "--port", "0"}, o);
    if (!started.ok()) throw std::runtime_error(started.error().message());
    child = std::move(*started);
    const int out = child.release_stdout();
    // Reading single bytes stops at the newline, at end of file or after 16 characters. An empty
    // or non-numeric line makes atoi return 0, which the check below turns into an exception.
    std::string line;
    char c;
    while (line.size() < 16 && ::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    port = std::atoi(line.c_str());
    if (port <= 0) throw std::runtime_error("the lab relay did not start");
  }
  ~Relay() { child.stop(); }
};

void BM_ApiRequestReusedConnection(benchmark::State& state) {
  Relay relay;
  const std::string url = "http://127.0.0.1:" + std::to_string(relay.port);
  auto client = dorv_http::HttpClient::build({});
  if (!client) {
    state.SkipWithError("client");
    return;
  }
  boost::asio::io_context io;
  std::vector<double> micros;
  bool failed = false;
  auto one = [&]() {
    // A finished run leaves the io_context stopped; without the restart, the next run() would
    // return at once without sending the request.
    io.restart();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto r = co_await dorv_http::send_api_request(**client, url, "lab-token",
                                                  dorv_http::ApiRequest(dorv_http::Method::Get, "/api/me", std::nullopt, true));
          if (!r || r->status != 200) {
            if (!failed) std::fprintf(stderr, "%s\n", r ? std::to_string(r->status).c_str() : r.error().joined().c_str());
            failed = true;
          }
        },
        boost::asio::detached);
    io.run();
  };
  one();  // open the connection
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    one();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (failed) state.SkipWithError("a request failed");
  std::sort(micros.begin(), micros.end());
  // Takes the sample at index p * n, rounded down and capped at the last one, so the vector must
  // already be sorted. With 5 samples, 0.50 gives 2.5 and reads index 2; 0.99 gives 4.95 and reads
  // index 4.
  auto pct = [&](double p) { return micros.empty() ? 0.0 : micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["connections"] = static_cast<double>((*client)->connections_opened());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiRequestReusedConnection)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
