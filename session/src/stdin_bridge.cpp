/*
 * Copies bytes between file descriptors and a local socket, with one coroutine for each direction.
 * Descriptor calls may block, so they run as spawn_blocking jobs while the coroutine waits for the
 * result. The end of the input closes only the sending half of the socket, leaving the other
 * direction free to drain.
 */
#include "dorv/session/stdin_bridge.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <string>
#include <vector>

#include "dorv/runtime/task.hpp"

namespace dorv_session {

namespace asio = boost::asio;
namespace {
// Errors come back as values beside the byte count instead of being thrown.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}

asio::awaitable<void> stdio_bridge_task(BridgeSocket bridge, int in_fd) {
  auto buf = std::make_shared<std::vector<std::uint8_t>>(kStdioBuffer);
  for (;;) {
    // Spawned from a named handle: g++ 12 destroys closures passed as temporaries inside a
    // co_await twice (the second read crashed).
    auto read_job = [buf, in_fd]() -> ssize_t {
      // The job shares ownership of the buffer, so the memory stays valid even if the coroutine
      // goes away during a blocked read. A signal only restarts the read.
      for (;;) {
        const ssize_t r = ::read(in_fd, buf->data(), buf->size());
        if (r < 0 && errno == EINTR) continue;
        return r;
      }
    };
    auto reading = dorv::rt::spawn_blocking(std::string("stdin read"), std::move(read_job));
    auto n = co_await reading.join();
    if (!n.ok() || *n <= 0) break;
    auto [ec, w] = co_await asio::async_write(*bridge, asio::buffer(buf->data(), static_cast<std::size_t>(*n)), kAwait);
    if (ec || w == 0) break;
  }
  boost::system::error_code ec;
  bridge->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

asio::awaitable<BridgeEnd> stdio_blocking_io(BridgeSocket bridge, int out_fd) {
  auto buf = std::make_shared<std::vector<std::uint8_t>>(kStdioBuffer);
  for (;;) {
    auto [ec, n] = co_await bridge->async_read_some(asio::buffer(*buf), kAwait);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return BridgeEnd::end_of_input;
    if (ec) co_return BridgeEnd::broken;
    auto write_job = [buf, n = n, out_fd]() -> bool {
      std::size_t off = 0;
      // A write may take only part: with n = 10 and 4 bytes written, the next round starts at
      // offset 4 with 6 left.
      while (off < n) {
        const ssize_t w = ::write(out_fd, buf->data() + off, n - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<std::size_t>(w);
      }
      return true;  // a raw descriptor keeps nothing back: written is flushed
    };
    auto writing = dorv::rt::spawn_blocking(std::string("stdout write"), std::move(write_job));
    auto ok = co_await writing.join();
    if (!ok.ok() || !*ok) co_return BridgeEnd::output_closed;
  }
}

}  // namespace dorv_session
