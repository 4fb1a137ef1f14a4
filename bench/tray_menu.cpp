// The status menu's model is built on the tray's UI thread whenever the snapshot changes: for a
// large org (1000 devices, 50 tags) it must stay well inside one 16 ms frame. The counter
// `frame_share` is the build time as a share of that frame.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "dorv/tray/menu.hpp"

namespace {

void BM_BuildMenu(benchmark::State& state) {
  using namespace dorv_tray::app;
  const int devices = static_cast<int>(state.range(0));
  const int tags = static_cast<int>(state.range(1));
  constexpr int64_t kNow = 1'700'000'000'000;
  Snapshot snap;
  snap.signed_in = true;
  snap.email = "ops@example.com";
  snap.helper = {HelperState::Kind::Ready, "0.2.56"};
  snap.net = NetSummary{"dorv.lan", {}, 2};
  for (int i = 0; i < devices; ++i) {
    TrayDevice d;
    d.id = "dev-" + std::to_string(i);
    d.name = "host-" + std::to_string(i);
    d.online = i % 3 != 0;
    if (!d.online) d.last_seen = kNow - int64_t(i) * 60'000;
    d.platform = "linux";
    d.agent_version = "1.4.2";
    d.tags = {"tag-" + std::to_string(i % tags), "tag-" + std::to_string((i * 7) % tags)};
    d.services = {{"ssh", "ssh", 22}, {"web", "http", 8080}, {"db", "postgres", 5432}};
    snap.devices.push_back(std::move(d));
  }
  MenuState st;
  st.settings.pinned = {"host-1", "host-2"};
  st.settings.recent = {"host-3", "host-4", "host-5"};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(build_menu(st, snap, kNow));
  const double per_build = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(state.iterations());
  state.counters["frame_share"] = per_build / 0.016;
}
BENCHMARK(BM_BuildMenu)->Args({1000, 50})->Args({20, 5})->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
