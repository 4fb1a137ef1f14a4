// libFuzzer target for the relay frame and control message decoders. Every decoded message must
// encode, and its encoding must decode to the same message.
#include <cstddef>
#include <cstdint>

#include "dorv/protocol/control/messages.hpp"

using namespace dorv_protocol::control;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto frame = decode_frame(in);
  if (frame) {
    if (frame->kind.tag() == FrameKind::Tag::Control) (void)decode_message(frame->payload);
  } else {
    (void)fmt_relay_frame_error(frame.error());
  }
  // The input as a bare control payload as well.
  auto m = decode_message(in);
  if (!m) {
    (void)fmt_relay_frame_error(m.error());
    return 0;
  }
  (void)debug_string(*m);
  Bytes encoded = encode_message(*m);
  auto f2 = decode_frame(encoded);
  if (!f2 || f2->kind != FrameKind::Control || f2->stream_id != 0) __builtin_trap();
  auto m2 = decode_message(f2->payload);
  if (!m2 || !(*m2 == *m)) __builtin_trap();
  return 0;
}
