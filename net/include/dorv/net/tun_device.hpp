// The packet device over a TUN adapter this process opened: one read or write is one IP packet.
// Used by one task at a time (the stack's device loop).
//
// Writes go through a thread of the device's own: the kernel does the receive work of each packet
// written (the local program's TCP, checksums, socket wake-ups) inside the write call, about half
// of the time the stack's thread spent per packet. Queued there, it runs beside the stack, in
// packet order.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "dorv/common/error.hpp"
#include "dorv/platform/tun.hpp"

namespace dorv_net::tun {

class TunDevice {
 public:
  // Takes ownership of the adapter's descriptor; closing it removes the adapter.
  TunDevice(boost::asio::any_io_executor ex, dorv::platform::TunHandle handle);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  const std::string& name() const { return name_; }
  // One packet into `buf`; waits without blocking the thread while none is waiting.
  boost::asio::awaitable<dorv::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf);
  // Queues one packet to be sent whole; waits while the queue is full. A failed earlier write is
  // reported here, by the next one.
  boost::asio::awaitable<dorv::Result<std::size_t>> write_packet(std::span<const std::uint8_t> packet);
  void close();

  struct Writer;

 private:
  boost::asio::posix::stream_descriptor fd_;
  std::string name_;
  std::shared_ptr<Writer> writer_;
};

// TunDevice's read, as the stack calls it.
inline boost::asio::awaitable<dorv::Result<std::size_t>> recv_packet(TunDevice& dev, std::span<std::uint8_t> buf) {
  return dev.read_packet(buf);
}

}  // namespace dorv_net::tun
