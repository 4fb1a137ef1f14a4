// Relay frames: the one-byte kind, the big-endian 32-bit stream id and the payload that make up
// every binary message on the relay WebSocket. Both functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/common/or_error.hpp"

namespace dorv_protocol::control {

using Bytes = std::vector<std::uint8_t>;

// The kind of a frame. The seven kinds that may be sent are values of FrameKind::Sent (so that
// encode_frame cannot be given Pong or Other); every kind converts to FrameKind. A kind decoded
// from a type byte of 0x80 or above is Other and keeps its byte.
class FrameKind {
 public:
  enum class Tag : std::uint8_t { Open, Opened, Reject, Data, End, Control, Ping, Pong, Other };

  struct Sent {
    Tag tag;
    constexpr operator FrameKind() const;
    friend constexpr bool operator==(Sent a, Sent b) { return a.tag == b.tag; }
  };

  static constexpr Sent Open{Tag::Open};
  static constexpr Sent Opened{Tag::Opened};
  static constexpr Sent Reject{Tag::Reject};
  static constexpr Sent Data{Tag::Data};
  static constexpr Sent End{Tag::End};
  static constexpr Sent Control{Tag::Control};
  static constexpr Sent Ping{Tag::Ping};
  static const FrameKind Pong;
  static constexpr FrameKind Other(std::uint8_t type_byte) { return FrameKind(Tag::Other, type_byte); }

  constexpr Tag tag() const { return tag_; }
  // The byte on the wire (for Other, the byte that was read).
  constexpr std::uint8_t type_byte() const { return byte_; }
  friend constexpr bool operator==(FrameKind a, FrameKind b) {
    return a.tag_ == b.tag_ && a.byte_ == b.byte_;
  }

  static constexpr std::uint8_t byte_of(Tag t) {
    constexpr std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x10, 0x20, 0x30, 0x40, 0x41, 0x80};
    return bytes[static_cast<std::size_t>(t)];
  }

 private:
  constexpr FrameKind(Tag t, std::uint8_t b) : tag_(t), byte_(b) {}
  Tag tag_;
  std::uint8_t byte_;
};

constexpr FrameKind::Sent::operator FrameKind() const { return FrameKind(tag, FrameKind::byte_of(tag)); }
inline constexpr FrameKind FrameKind::Pong = FrameKind(FrameKind::Tag::Pong, 0x41);

// One decoded frame; it owns its payload.
struct RelayFrame {
  Bytes payload;
  std::uint32_t stream_id = 0;
  FrameKind kind = FrameKind::Control;
  friend bool operator==(const RelayFrame&, const RelayFrame&) = default;
};

struct RelayFrameError {
  struct TooShort {
    std::size_t length;
    friend bool operator==(const TooShort&, const TooShort&) = default;
  };
  struct UnknownType {
    std::uint8_t type_byte;
    friend bool operator==(const UnknownType&, const UnknownType&) = default;
  };
  // The JSON reader's text of why a control payload was refused.
  struct InvalidControl {
    std::string reason;
    friend bool operator==(const InvalidControl&, const InvalidControl&) = default;
  };
  std::variant<TooShort, UnknownType, InvalidControl> value;
  friend bool operator==(const RelayFrameError&, const RelayFrameError&) = default;

  // As a project error value; its kind is "RelayFrameError".
  dorv::Error to_error() const;
};

// "frame too short: {} bytes", "unknown frame type: 0x{:02x}", "invalid control message: {}".
std::string fmt_relay_frame_error(const RelayFrameError& e);

// A value or a RelayFrameError.
template <class T>
using FrameResult = dorv::OrError<T, RelayFrameError>;

// The type byte and stream id before every payload.
inline constexpr std::size_t kFrameHeader = 5;

// A frame read where it lies: the payload is the message's bytes after the header.
struct RelayFrameView {
  std::span<const std::uint8_t> payload;
  std::uint32_t stream_id = 0;
  FrameKind kind = FrameKind::Control;
};

// decode_frame without the copy: same checks, same errors.
FrameResult<RelayFrameView> peek_frame(std::span<const std::uint8_t> message);

// Writes the header of a frame whose payload follows in the same buffer.
void write_frame_header(FrameKind::Sent kind, std::uint32_t stream_id, std::span<std::uint8_t, kFrameHeader> out);

// Splits one whole WebSocket binary message. Gives only TooShort and UnknownType errors. The
// payload is copied once; nothing else is allocated.
FrameResult<RelayFrame> decode_frame(std::span<const std::uint8_t> message);

// The bytes of one message: type byte, stream id (big-endian), payload. One allocation of the
// final size; cannot fail.
Bytes encode_frame(FrameKind::Sent kind, std::uint32_t stream_id,
                   std::span<const std::uint8_t> payload);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace dorv_protocol::control
