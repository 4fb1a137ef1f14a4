/*
 * Pins the wire format of the frame codec byte by byte: one type byte, a 32-bit big-endian stream
 * id, then the payload up to the end of the message. The cases run decoding, its error texts and
 * encoding separately against literal bytes, so an error made alike in both directions still
 * shows; a last test sends a large frame through both.
 */
#include "dorv/protocol/control/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dorv_protocol::control;

namespace {

// Takes ints so that cases can mix numbers and characters without narrowing errors; values are cut
// to their low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(RelayFrame, DecodesKindsStreamIdsAndPayload) {
  struct Case {
    Bytes msg;
    FrameKind kind;
    std::uint32_t stream;
    Bytes payload;
  };
  // The stream ids show the byte order: 0, 0, 1, 0 is 256 and 1, 2, 3, 4 is 0x01020304. Type bytes
  // 0x80 and 0xFF have no name, yet decode as Other and keep their value.
  const Case cases[] = {
      {B({0x30, 0, 0, 0, 0}), FrameKind::Control, 0, {}},
      {B({0x01, 0, 0, 1, 0, 's', 's', 'h'}), FrameKind::Open, 256, B({'s', 's', 'h'})},
      {B({0x02, 0, 0, 0, 7}), FrameKind::Opened, 7, {}},
      {B({0x03, 0, 0, 0, 7, 'x'}), FrameKind::Reject, 7, B({'x'})},
      {B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), FrameKind::Data, 4294967295u, B({1, 2})},
      {B({0x20, 0, 0, 0, 3}), FrameKind::End, 3, {}},
      {B({0x30, 0, 0, 0, 9, '{', '}'}), FrameKind::Control, 9, B({'{', '}'})},
      {B({0x40, 0, 0, 0, 1}), FrameKind::Ping, 1, {}},
      {B({0x41, 1, 2, 3, 4, 5}), FrameKind::Pong, 0x01020304, B({5})},
      {B({0x80, 0, 0, 0, 2, 9}), FrameKind::Other(0x80), 2, B({9})},
      {B({0xFF, 0, 0, 0, 0}), FrameKind::Other(0xFF), 0, {}},
  };
  for (const auto& c : cases) {
    auto f = decode_frame(c.msg);
    ASSERT_TRUE(f) << fmt_relay_frame_error(f.error());
    EXPECT_EQ(f->kind, c.kind);
    EXPECT_EQ(f->kind.type_byte(), c.msg[0]);
    EXPECT_EQ(f->stream_id, c.stream);
    EXPECT_EQ(f->payload, c.payload);
  }
}

TEST(RelayFrame, DecodeErrorsAndTheirTexts) {
  struct Case {
    Bytes msg;
    std::string text;
  };
  // Five bytes is the shortest frame, so four fail. Unlisted types below 0x80 are errors, up to
  // 0x7F, in contrast to the Other kinds above; the text gives them as two lowercase hex digits.
  const Case cases[] = {
      {{}, "frame too short: 0 bytes"},
      {B({0x30, 0, 0, 0}), "frame too short: 4 bytes"},
      {B({0x00, 0, 0, 0, 0}), "unknown frame type: 0x00"},
      {B({0x05, 0, 0, 0, 0}), "unknown frame type: 0x05"},
      {B({0x11, 0, 0, 0, 0}), "unknown frame type: 0x11"},
      {B({0x42, 0, 0, 0, 0}), "unknown frame type: 0x42"},
      {B({0x7F, 0, 0, 0, 0}), "unknown frame type: 0x7f"},
  };
  for (const auto& c : cases) {
    auto f = decode_frame(c.msg);
    ASSERT_FALSE(f) << c.text;
    EXPECT_EQ(fmt_relay_frame_error(f.error()), c.text);
  }
  auto e = decode_frame(B({0x7F, 0, 0, 0, 0}));
  EXPECT_EQ(std::get<RelayFrameError::UnknownType>(e.error().value).type_byte, 0x7F);
  EXPECT_EQ(fmt_relay_frame_error({RelayFrameError::InvalidControl{"x"}}), "invalid control message: x");
  EXPECT_EQ(decode_frame(B({1, 2})).error().to_error().kind(), "RelayFrameError");
}

TEST(RelayFrame, EncodesExactBytes) {
  EXPECT_EQ(encode_frame(FrameKind::Control, 0, B({0x7B, 0x7D})), B({0x30, 0, 0, 0, 0, 0x7B, 0x7D}));
  EXPECT_EQ(encode_frame(FrameKind::Ping, 1, {}), B({0x40, 0, 0, 0, 1}));
  EXPECT_EQ(encode_frame(FrameKind::Open, 256, as_bytes("ssh")), B({0x01, 0, 0, 1, 0, 's', 's', 'h'}));
  EXPECT_EQ(encode_frame(FrameKind::Opened, 2, {}), B({0x02, 0, 0, 0, 2}));
  EXPECT_EQ(encode_frame(FrameKind::Reject, 2, {}), B({0x03, 0, 0, 0, 2}));
  EXPECT_EQ(encode_frame(FrameKind::End, 0x01020304, {}), B({0x20, 1, 2, 3, 4}));
  EXPECT_EQ(encode_frame(FrameKind::Data, 4294967295u, B({9})), B({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 9}));
}

TEST(RelayFrame, LargeFrameRoundTrips) {
  Bytes payload(5 << 20);
  // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and shifted or
  // swapped blocks are likely to show.
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 7);
  auto msg = encode_frame(FrameKind::Data, 42, payload);
  ASSERT_EQ(msg.size(), payload.size() + 5);
  auto f = decode_frame(msg);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FrameKind::Data);
  EXPECT_EQ(f->stream_id, 42u);
  EXPECT_EQ(f->payload, payload);
}

}  // namespace
