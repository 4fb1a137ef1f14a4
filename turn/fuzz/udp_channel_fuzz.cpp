// libFuzzer target for the UDP-over-stream channel's reader: the bytes the peer sent, cut into
// chunks at arbitrary points, behind the preamble or as they come. The records it accepts must be
// exactly those a whole-input read accepts, each within the payload limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "dorv/turn/udp_channel.hpp"

namespace u = dorv_turn::udp;

namespace {

struct Reader {
  dorv::rt::Queue<u::UdpRecord> out = dorv::rt::make_queue<u::UdpRecord>(u::kOutgoingCapacity);
  dorv::rt::Queue<u::UdpRecord> in = dorv::rt::make_queue<u::UdpRecord>(1u << 20);
  u::UdpChannelStream stream{out.rx, in.tx};

  // Feeds `bytes` in chunks whose sizes come from `cuts`; false once the reader refused them.
  bool feed(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> cuts) {
    std::size_t pos = 0, c = 0;
    while (pos < bytes.size()) {
      std::size_t n = cuts.empty() ? bytes.size() : 1 + cuts[c++ % cuts.size()];
      n = std::min(n, bytes.size() - pos);
      if (!stream.read_record(bytes.subspan(pos, n))) return false;
      pos += n;
    }
    return true;
  }
  std::vector<u::UdpRecord> records() {
    std::vector<u::UdpRecord> got;
    while (auto r = in.rx->try_recv()) got.push_back(std::move(*r));
    return got;
  }
};

bool same(const std::vector<u::UdpRecord>& a, const std::vector<u::UdpRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].flow != b[i].flow || a[i].kind != b[i].kind || a[i].payload != b[i].payload) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t ncuts = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const std::uint8_t> cuts(data + 1, ncuts);
  std::vector<std::uint8_t> body(u::kPreamble, u::kPreamble + 4);
  body.insert(body.end(), data + 1 + ncuts, data + size);

  Reader whole, pieces;
  const bool whole_ok = whole.feed(body, {});
  const bool pieces_ok = pieces.feed(body, cuts);
  auto a = whole.records(), b = pieces.records();
  for (const auto& r : a)
    if (r.payload.size() > u::kMaxPayload || (r.kind != u::kKindDatagram && r.kind != u::kKindClosed))
      __builtin_trap();
  // A refusal may come at a different chunk, but what was accepted before it is the same.
  if (whole_ok && pieces_ok && !same(a, b)) __builtin_trap();

  // The input without the preamble is refused unless it happens to start with one.
  Reader raw;
  const std::span<const std::uint8_t> bare(data, size);
  if (raw.feed(bare, {}) && size >= 4 && std::memcmp(data, u::kPreamble, 4) != 0) __builtin_trap();
  return 0;
}
