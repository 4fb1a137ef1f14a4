/*
 * Cuts packets out of a received byte stream and sends framed packets in pieces. Received bytes
 * collect in FrameReader until a whole frame is there; outgoing ones sit in an OutFrame whose sent
 * count lets flush_frame resume where it stopped. A frame must be flushed before set_frame
 * replaces it, or its unsent rest is lost.
 */
#include <algorithm>
#include <cstring>
#include <string>

#include "dorv/net/packet_frame.hpp"

namespace dorv_net::packet {

dorv::Result<std::optional<std::size_t>> FrameReader::next(std::span<std::uint8_t> out) {
  const std::size_t have = buf_.size() - head_;
  if (have < 2) return std::optional<std::size_t>();
  // High byte first: 0x05 0xdc gives 1500.
  const std::size_t len = (std::size_t{buf_[head_]} << 8) | buf_[head_ + 1];
  if (len == 0) return dorv::Error("bad frame length " + std::to_string(len), kInvalidData);
  if (have < 2 + len) {
    // Keep the partial frame at the front so the buffer does not grow without bound.
    if (head_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return std::optional<std::size_t>();
  }
  const std::size_t n = std::min(len, out.size());
  std::memcpy(out.data(), buf_.data() + head_ + 2, n);
  // Skips the whole frame even when out was smaller, so the next call starts at a length field.
  // The bytes stay in place until the buffer is used up or a partial frame is moved forward.
  head_ += 2 + len;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  return std::optional<std::size_t>(n);
}

dorv::Result<void> set_frame(OutFrame& frame, std::span<const std::uint8_t> packet) {
  if (packet.size() >= kFrameLimit)
    return dorv::Error("packet of " + std::to_string(packet.size()) + " bytes exceeds the frame limit", kInvalidInput);
  frame.bytes.resize(2 + packet.size());
  frame.bytes[0] = static_cast<std::uint8_t>(packet.size() >> 8);
  frame.bytes[1] = static_cast<std::uint8_t>(packet.size());
  if (!packet.empty()) std::memcpy(frame.bytes.data() + 2, packet.data(), packet.size());
  frame.sent = 0;
  return {};
}

dorv::Result<Flush> flush_frame(OutFrame& frame, const TryWrite& write) {
  while (frame.sent < frame.bytes.size()) {
    auto r = write(std::span<const std::uint8_t>(frame.bytes).subspan(frame.sent));
    if (!r.ok()) return std::move(r).error();
    // sent is kept, so the next call goes on from the same byte.
    if (!*r) return Flush::not_yet;
    if (**r == 0) return dorv::Error("stream closed mid-frame", kWriteZero);
    frame.sent += **r;
  }
  frame.bytes.clear();
  frame.sent = 0;
  return Flush::done;
}

}  // namespace dorv_net::packet
