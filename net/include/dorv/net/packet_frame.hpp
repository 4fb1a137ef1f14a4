// Packets over a byte stream (the helper connection): each packet is preceded by its length as two
// big-endian bytes, 1 to 65535; nothing else travels between frames. The cutting of frames out of
// received bytes and the sending of one frame in pieces, without I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_net::packet {

inline constexpr std::size_t kFrameLimit = 65536;  // packets of this size or more cannot be framed

// Error kinds of framing failures.
inline constexpr const char* kInvalidData = "InvalidData";
inline constexpr const char* kInvalidInput = "InvalidInput";
inline constexpr const char* kWriteZero = "WriteZero";

// Bytes received and not yet handed out.
class FrameReader {
 public:
  void append(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // The next packet into `out` (cut to its size; the rest of that packet is dropped with its
  // frame), none while the frame is incomplete, or "bad frame length 0" (kind InvalidData), which
  // leaves the bytes in place so every later call fails the same way.
  dorv::Result<std::optional<std::size_t>> next(std::span<std::uint8_t> out);
  std::size_t buffered() const { return buf_.size() - head_; }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;  // bytes of buf_ already handed out
};

// The last frame written and how much of it has gone out.
struct OutFrame {
  std::vector<std::uint8_t> bytes;
  std::size_t sent = 0;
};

// Replaces the frame with `packet` framed. Fails with "packet of {} bytes exceeds the frame limit"
// (kind InvalidInput) for packets of 65536 bytes or more, and leaves the frame as it was.
dorv::Result<void> set_frame(OutFrame& frame, std::span<const std::uint8_t> packet);

enum class Flush { done, not_yet };

// One write attempt: the bytes the stream took, none when it is not ready, or an error.
using TryWrite = std::function<dorv::Result<std::optional<std::size_t>>(std::span<const std::uint8_t>)>;

// Sends the unsent rest of the frame. A write that takes zero bytes is "stream closed mid-frame"
// (kind WriteZero). When all is sent the frame is emptied.
dorv::Result<Flush> flush_frame(OutFrame& frame, const TryWrite& write);

}  // namespace dorv_net::packet
