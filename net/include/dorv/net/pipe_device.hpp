// The packet device over the helper connection: length-framed IP packets on a Unix stream socket.
// Used by one task at a time (the stack's device loop); it takes no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "dorv/common/error.hpp"
#include "dorv/net/packet_frame.hpp"

namespace dorv_net::packet {

inline constexpr std::size_t kPipeReadChunk = 8192;

class PipeDevice {
 public:
  explicit PipeDevice(boost::asio::local::stream_protocol::socket socket);
  // The frame writer holds a pointer to this object, so it stays where it was built.
  PipeDevice(const PipeDevice&) = delete;
  PipeDevice& operator=(const PipeDevice&) = delete;

  // One packet into `buf` (cut to its size) and its length; 0 at the end of the stream, also
  // with half a frame buffered. Waits while the connection has nothing.
  boost::asio::awaitable<dorv::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf);
  // Sends what is left of the previous frame (waiting while the connection is full), then frames
  // `packet` and sends as much of it as goes at once; the rest goes out with the next write.
  // Gives the packet's size.
  boost::asio::awaitable<dorv::Result<std::size_t>> write_packet(std::span<const std::uint8_t> packet);
  // Closes the connection: pending reads end, and the peer sees the end of the stream.
  void close();

 private:
  dorv::Result<std::optional<std::size_t>> try_write(std::span<const std::uint8_t> bytes);

  boost::asio::local::stream_protocol::socket socket_;
  FrameReader rx_;
  OutFrame out_;
  TryWrite writer_;
};

}  // namespace dorv_net::packet
