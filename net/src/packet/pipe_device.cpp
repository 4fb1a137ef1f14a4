/*
 * Carries framed packets over a non-blocking Unix stream socket, suspending the coroutine only
 * when the socket is not ready. Reads fill rx_ and take packets from it; writes go through out_,
 * which holds at most one frame, by way of flush_frame and try_write.
 */
#include "dorv/net/pipe_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>

namespace dorv_net::packet {
namespace {
namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

dorv::Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return dorv::os_error(ec.value());
  return dorv::Error(ec.message());
}
}  // namespace

PipeDevice::PipeDevice(asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  // read_some and write_some must report would_block instead of blocking the thread; the loops
  // below wait on that result.
  socket_.non_blocking(true, ec);
  writer_ = [this](std::span<const std::uint8_t> b) { return try_write(b); };
}

void PipeDevice::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

dorv::Result<std::optional<std::size_t>> PipeDevice::try_write(std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::optional<std::size_t>();
  // A peer that has gone is reported as zero bytes taken, which flush_frame turns into its
  // WriteZero error.
  if (ec == asio::error::broken_pipe || ec == asio::error::connection_reset) return std::optional<std::size_t>(0);
  if (ec) return io_error(ec);
  return std::optional<std::size_t>(n);
}

asio::awaitable<dorv::Result<std::size_t>> PipeDevice::read_packet(std::span<std::uint8_t> buf) {
  std::array<std::uint8_t, kPipeReadChunk> scratch{};
  for (;;) {
    // Buffered frames come first, since one socket read can bring several; the socket is touched
    // only when no whole frame is left.
    auto next = rx_.next(buf);
    if (!next.ok()) co_return std::move(next).error();
    if (*next) co_return **next;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(scratch), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [wec] = co_await socket_.async_wait(asio::socket_base::wait_read, kAwait);
      if (wec) co_return io_error(wec);
      continue;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) co_return std::size_t{0};
    if (ec) co_return io_error(ec);
    rx_.append(std::span<const std::uint8_t>(scratch.data(), n));
  }
}

asio::awaitable<dorv::Result<std::size_t>> PipeDevice::write_packet(std::span<const std::uint8_t> packet) {
  for (;;) {
    // The old frame has to be out completely before set_frame overwrites it. On the first call the
    // frame is empty and flush_frame reports done without writing.
    auto f = flush_frame(out_, writer_);
    if (!f.ok()) co_return std::move(f).error();
    if (*f == Flush::done) break;
    auto [wec] = co_await socket_.async_wait(asio::socket_base::wait_write, kAwait);
    if (wec) co_return io_error(wec);
  }
  DORV_CO_TRY(set_frame(out_, packet));
  (void)flush_frame(out_, writer_);  // the rest goes out at the start of the next write
  // This size means accepted, not delivered: the flush result above is dropped, and unsent bytes
  // stay in out_, so a lasting error shows up in the next write.
  co_return packet.size();
}

}  // namespace dorv_net::packet
