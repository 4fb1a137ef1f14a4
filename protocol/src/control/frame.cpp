/*
 * Converts relay frames to bytes and back: one type byte, a four-byte stream id with the high byte
 * first, then the payload. decode_frame relies on peek_frame for all parsing, and encode_frame has
 * write_frame_header fill the front of its buffer. Refusals are returned as RelayFrameError
 * values, which fmt_relay_frame_error words.
 */
#include "dorv/protocol/control/frame.hpp"

#include <cstdio>
#include <cstring>

namespace dorv_protocol::control {

// The payload of the result points into message, so the view must not outlive that buffer;
// decode_frame copies it. A message of exactly kFrameHeader bytes gives an empty payload.
FrameResult<RelayFrameView> peek_frame(std::span<const std::uint8_t> message) {
  if (message.size() < kFrameHeader) return RelayFrameError{RelayFrameError::TooShort{message.size()}};
  std::uint8_t type = message[0];
  FrameKind kind = FrameKind::Control;
  switch (type) {
    case 0x01: kind = FrameKind::Open; break;
    case 0x02: kind = FrameKind::Opened; break;
    case 0x03: kind = FrameKind::Reject; break;
    case 0x10: kind = FrameKind::Data; break;
    case 0x20: kind = FrameKind::End; break;
    case 0x30: kind = FrameKind::Control; break;
    case 0x40: kind = FrameKind::Ping; break;
    case 0x41: kind = FrameKind::Pong; break;
    // Unlisted types split at 0x80: 0x05 is refused as unknown, while 0x90 passes as Other with
    // its stream id and payload intact.
    default:
      if (type < 0x80) return RelayFrameError{RelayFrameError::UnknownType{type}};
      kind = FrameKind::Other(type);
  }
  RelayFrameView f;
  f.kind = kind;
  // Bytes 00 00 01 02 give stream 258.
  f.stream_id = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) |
                (std::uint32_t{message[3]} << 8) | std::uint32_t{message[4]};
  f.payload = message.subspan(kFrameHeader);
  return f;
}

FrameResult<RelayFrame> decode_frame(std::span<const std::uint8_t> message) {
  auto view = peek_frame(message);
  if (!view) return view.error();
  RelayFrame f;
  f.kind = view->kind;
  f.stream_id = view->stream_id;
  f.payload.assign(view->payload.begin(), view->payload.end());
  return f;
}

void write_frame_header(FrameKind::Sent kind, std::uint32_t stream_id, std::span<std::uint8_t, kFrameHeader> out) {
  out[0] = FrameKind::byte_of(kind.tag);
  out[1] = static_cast<std::uint8_t>(stream_id >> 24);
  out[2] = static_cast<std::uint8_t>(stream_id >> 16);
  out[3] = static_cast<std::uint8_t>(stream_id >> 8);
  out[4] = static_cast<std::uint8_t>(stream_id);
}

Bytes encode_frame(FrameKind::Sent kind, std::uint32_t stream_id,
                   std::span<const std::uint8_t> payload) {
  // One allocation of the final size (the zero fill is cheaper than growing, and keeps the
  // buffer a plain byte vector).
  Bytes out(kFrameHeader + payload.size());
  write_frame_header(kind, stream_id, std::span<std::uint8_t, kFrameHeader>(out.data(), kFrameHeader));
  // An empty span may hold a null pointer, which memcpy must not receive even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kFrameHeader, payload.data(), payload.size());
  return out;
}

std::string fmt_relay_frame_error(const RelayFrameError& e) {
  if (const auto* s = std::get_if<RelayFrameError::TooShort>(&e.value))
    return "frame too short: " + std::to_string(s->length) + " bytes";
  if (const auto* u = std::get_if<RelayFrameError::UnknownType>(&e.value)) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02x", u->type_byte);
    return std::string("unknown frame type: 0x") + buf;
  }
  // std::get throws for any other alternative, so a new error kind needs its own branch above.
  return "invalid control message: " + std::get<RelayFrameError::InvalidControl>(e.value).reason;
}

dorv::Error RelayFrameError::to_error() const {
  return dorv::Error(fmt_relay_frame_error(*this), "RelayFrameError");
}

}  // namespace dorv_protocol::control
