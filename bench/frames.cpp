// Relay frame and control message codec speed: a 16 KiB Data frame through encode and decode, and
// a typical `hello` and a ~2 KB `catalog_update` through each direction.
#include <benchmark/benchmark.h>

#include <string>

#include "dorv/protocol/control/messages.hpp"

using namespace dorv_protocol::control;

namespace {

// Runs the frame and control message codecs on fixed inputs in memory. The data frame case does an
// encode and a decode on each pass, so its time covers both, while its byte count takes the
// payload once. The message cases share one encode loop and one decode loop, and each message is
// built before its loop, outside the timing.
void BM_DataFrame16KiB_EncodeDecode(benchmark::State& state) {
  Bytes payload(16384, 0x5A);
  for (auto _ : state) {
    Bytes msg = encode_frame(FrameKind::Data, 7, payload);
    auto f = decode_frame(msg);
    benchmark::DoNotOptimize(f->payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_DataFrame16KiB_EncodeDecode);

ControlMessage hello() {
  return ControlMessage::Hello{1, PeerRole::Operator, "0.2.56", {}, std::nullopt};
}

ControlMessage catalog() {
  ControlMessage::CatalogUpdate c;
  // Gives ports 8000 to 8027. Entry 0 is "http" with true, entry 1 is "ssh" with false, and each
  // third entry is "http" again.
  for (int k = 0; k < 28; ++k)
    c.services.push_back(ServiceInfo{"service-" + std::to_string(k), k % 3 ? "ssh" : "http",
                                     static_cast<std::uint16_t>(8000 + k), k % 2 == 0});
  c.catalog_hash = "Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE";
  return c;
}

void encode_bench(benchmark::State& state, const ControlMessage& m) {
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes b = encode_message(m);
    bytes = b.size();
    benchmark::DoNotOptimize(b.data());
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

void decode_bench(benchmark::State& state, const ControlMessage& m) {
  Bytes frame = encode_message(m);
  // encode_message returns a whole frame but decode_message takes only the payload, so the view
  // skips the first 5 bytes: a 105-byte frame leaves 100. The span borrows from frame, which must
  // stay unchanged while the loop runs.
  std::span<const std::uint8_t> payload(frame.data() + 5, frame.size() - 5);
  for (auto _ : state) {
    auto r = decode_message(payload);
    if (!r) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_Hello_Encode(benchmark::State& s) { encode_bench(s, hello()); }
void BM_Hello_Decode(benchmark::State& s) { decode_bench(s, hello()); }
void BM_CatalogUpdate2KB_Encode(benchmark::State& s) { encode_bench(s, catalog()); }
void BM_CatalogUpdate2KB_Decode(benchmark::State& s) { decode_bench(s, catalog()); }
BENCHMARK(BM_Hello_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Hello_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CatalogUpdate2KB_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CatalogUpdate2KB_Decode)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
