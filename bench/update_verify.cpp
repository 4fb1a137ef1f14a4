// The signed update's checks: a whole release file (BLAKE3, SHA-256 and an Ed25519 signature over
// it) and one run of the metadata chain.
#include <benchmark/benchmark.h>

#include <string>

#include "../update/tests/support/signed_metadata.hpp"
#include "dorv/update/chain.hpp"

namespace {

// The content, both digests and the signature are made once, before the timed loop, so the loop
// measures verify_artifact alone. The byte count reported at the end turns the time into
// throughput.
void BM_VerifyArtifact(benchmark::State& state) {
  update_test::Key key;
  std::string bytes(static_cast<std::size_t>(state.range(0)), '\0');
  // The cast keeps the low eight bits, so i = 9 gives 279 and is stored as 23. As 31 is odd, the
  // pattern runs through all 256 byte values before it repeats.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  dorv_update::Artifact a;
  a.url = "https://h/f";
  a.size = bytes.size();
  a.blake3 = dorv_update::blake3_hex(bytes);
  a.sha256 = dorv_update::sha256_hex(bytes);
  a.sig = key.sign(bytes);
  const std::vector<std::string> keys{key.pub()};
  for (auto _ : state) benchmark::DoNotOptimize(dorv_update::verify_artifact(a, bytes, keys).ok());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_VerifyArtifact)->Arg(1 << 20)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

// Hashing alone, at the larger size used for BM_VerifyArtifact, so the hash's share of that time
// can be read off.
void BM_Blake3(benchmark::State& state) {
  std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(dorv_update::blake3_hex(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3)->Arg(32 << 20)->Unit(benchmark::kMillisecond);

void BM_VerifyRelease(benchmark::State& state) {
  update_test::Fleet f;
  f.components = R"({"dorv-cli":{"x86_64-unknown-linux-gnu":)" +
                 update_test::artifact_json("https://h/dorv", "bin", f.rel_key) + "}}";
  const std::string root = f.root_file(), ts = f.timestamp_file(), man = f.manifest_file();
  auto keys = dorv_update::parse_root_keys(f.anchor.pub());
  for (auto _ : state) {
    // Fresh floors in each iteration, so no pass starts from values an earlier one may have left.
    dorv_update::Floors floors;
    benchmark::DoNotOptimize(dorv_update::verify_release(*keys, root, ts, man, "stable", floors).ok());
  }
}
BENCHMARK(BM_VerifyRelease)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
