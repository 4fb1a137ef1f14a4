// The packet device over a TUN adapter this process opened: one read or write is one IP packet.
// Used by one task at a time (the stack's device loop).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "dorv/common/error.hpp"
#include "dorv/platform/tun.hpp"

namespace dorv_net::tun {

class TunDevice {
 public:
  // Takes ownership of the adapter's descriptor; closing it removes the adapter.
  TunDevice(boost::asio::any_io_executor ex, dorv::platform::TunHandle handle);

  const std::string& name() const { return name_; }
  // One packet into `buf`; waits without blocking the thread while none is waiting.
  boost::asio::awaitable<dorv::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf);
  // Sends one packet whole.
  boost::asio::awaitable<dorv::Result<std::size_t>> write_packet(std::span<const std::uint8_t> packet);
  void close();

 private:
  boost::asio::posix::stream_descriptor fd_;
  std::string name_;
};

// TunDevice's read, as the stack calls it.
inline boost::asio::awaitable<dorv::Result<std::size_t>> recv_packet(TunDevice& dev, std::span<std::uint8_t> buf) {
  return dev.read_packet(buf);
}

}  // namespace dorv_net::tun
