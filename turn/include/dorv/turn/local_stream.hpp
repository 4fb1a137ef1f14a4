// A local byte stream that an operator session carries to a device service: a local TCP
// connection, the process's standard input and output (`stdio`), the stream face of a
// UDP-over-stream channel or a connection of the virtual network's stack. One reader and one writer may use it at once
// (from coroutines of one thread); whoever holds the pointer owns it, and dropping it closes it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dorv/common/error.hpp"

namespace dorv_turn {

class LocalStream {
 public:
  virtual ~LocalStream() = default;
  // Up to `buf.size()` bytes; 0 at end of input.
  virtual boost::asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Up to the buffers' room in all, filling them in order; 0 at end of input. A stream that can
  // fill several in one system call does: a bulk reader then pays one call for several frames.
  // `bufs` is not empty.
  virtual boost::asio::awaitable<dorv::Result<std::size_t>> read_some_scattered(std::span<const std::span<std::uint8_t>> bufs) {
    co_return co_await read_some(bufs.front());
  }
  // All of `data`, or an error.
  virtual boost::asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) = 0;
  // Ends this side's output (a TCP half-close); reading goes on.
  virtual boost::asio::awaitable<dorv::Result<void>> shutdown_write() = 0;
  // Makes the coming close an abort where the transport has one (a TCP reset).
  virtual void abort_on_close() {}
  // Ends pending and later reads and writes at once (with an error or end of input), so the owner
  // can wind down a task that waits on it.
  virtual void cancel() = 0;
  // The same stream living on `home` from now on (its reads, writes and their completions run
  // there), or null where this kind of stream cannot move, and then this one is left as it was.
  // Only between operations: nothing may be under way on it.
  virtual std::unique_ptr<LocalStream> moved_to(const boost::asio::any_io_executor& home) {
    (void)home;
    return nullptr;
  }
};

using LocalStreamPtr = std::unique_ptr<LocalStream>;

}  // namespace dorv_turn
