// libFuzzer target for the end-to-end channel's readers of relay-carried bytes: the record opener
// (a record sealed here must open to the same kind and data, any other bytes are refused without
// harm) and the handshake feed of the operator's side, fed the device's answer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dorv/turn/channel.hpp"
#include "dorv/turn/pinning.hpp"

namespace ch = dorv_turn::channel;

namespace {

ch::E2eOpener opener() {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  ch::E2eOpener o;
  o.recv_key = ch::ChannelKey(key);
  o.channel_id = 9;
  o.recv_dir = 1;
  return o;
}
ch::E2eSealer sealer() {
  std::array<std::uint8_t, 32> key{};
  key.fill(3);
  ch::E2eSealer s;
  s.send_key = ch::ChannelKey(key);
  s.channel_id = 9;
  s.send_dir = 1;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  {
    auto o = opener();
    (void)ch::open_record(o, in);
  }
  {
    auto s = sealer();
    auto o = opener();
    const std::uint8_t kind = size > 0 && (data[0] & 1) ? ch::kKindEnd : ch::kKindData;
    auto sealed = ch::seal_record(s, kind, in);
    if (!sealed) __builtin_trap();
    auto opened = ch::open_record(o, *sealed);
    if (!opened || opened->kind != kind || opened->data != std::vector<std::uint8_t>(in.begin(), in.end()))
      __builtin_trap();
    // The same record again is a replay.
    if (ch::open_record(o, *sealed)) __builtin_trap();
  }
  {
    static const auto identity = [] {
      std::array<std::uint8_t, 32> seed{};
      seed.fill(5);
      return dorv_turn::RawKeyIdentity::from_ed25519_seed(seed).value();
    }();
    std::array<std::uint8_t, 32> device_seed{};
    device_seed.fill(6);
    static const auto device = dorv_turn::RawKeyIdentity::from_ed25519_seed(device_seed).value()->public_key();
    auto hs = ch::start_e2e_client(device, identity);
    if (!hs) __builtin_trap();
    (void)ch::take_handshake_output(*hs);
    if (ch::feed_handshake(*hs, in)) (void)ch::take_handshake_output(*hs);
    if (hs->complete) (void)ch::derive_channel(*hs, 1);
  }
  return 0;
}
