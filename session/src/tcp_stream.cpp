/*
 * Adapts a connected TCP socket to the LocalStream interface, whether the socket was handed in or
 * opened here by connect_tcp_stream. Two flags steer a stream's life: cancelled_ makes later reads
 * report end of stream and later writes fail, and abort_ decides how the destructor closes the
 * connection. Socket errors come back as Results instead of exceptions. moved_to passes the
 * descriptor and both flags to a new stream on another executor.
 */
#include "dorv/session/tcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

namespace dorv_session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// System errors keep their number; those of other categories, such as asio's own, are not errno
// values and keep only their message.
dorv::Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return dorv::os_error(ec.value());
  return dorv::Error(ec.message());
}

class TcpLocalStream final : public dorv_turn::LocalStream {
  static constexpr std::size_t kMaxScatter = 8;

 public:
  explicit TcpLocalStream(tcp::socket s) : s_(std::move(s)) {
    boost::system::error_code ec;
    s_.set_option(tcp::no_delay(true), ec);
  }
  // With abort_ set, a zero linger makes close() discard unsent data and reset the connection.
  // After moved_to succeeds the socket is no longer open, so this closes nothing.
  ~TcpLocalStream() override {
    boost::system::error_code ec;
    if (abort_) s_.set_option(asio::socket_base::linger(true, 0), ec);
    s_.close(ec);
  }

  asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    if (cancelled_) co_return std::size_t{0};
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), kAwait);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return io_error(ec);
    co_return n;
  }
  asio::awaitable<dorv::Result<std::size_t>> read_some_scattered(std::span<const std::span<std::uint8_t>> bufs) override {
    if (cancelled_) co_return std::size_t{0};
    std::array<asio::mutable_buffer, kMaxScatter> seq;
    // Spans past the eighth are left untouched; the caller sees an ordinary short read.
    const std::size_t count = std::min(bufs.size(), seq.size());
    for (std::size_t i = 0; i < count; ++i) seq[i] = asio::buffer(bufs[i].data(), bufs[i].size());
    auto [ec, n] = co_await s_.async_read_some(std::span<const asio::mutable_buffer>(seq.data(), count), kAwait);
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return io_error(ec);
    co_return n;
  }
  asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    if (cancelled_) co_return dorv::os_error(EPIPE);
    // async_write repeats until everything is sent or an error occurs; after an error the caller
    // isn't told how much went out.
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data.data(), data.size()), kAwait);
    (void)n;
    if (ec) co_return io_error(ec);
    co_return dorv::Result<void>();
  }
  asio::awaitable<dorv::Result<void>> shutdown_write() override {
    boost::system::error_code ec;
    s_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return io_error(ec);
    co_return dorv::Result<void>();
  }
  void abort_on_close() override { abort_ = true; }
  void cancel() override {
    // Set as well as cancelling, because s_.cancel only ends operations already pending: those
    // finish with operation_aborted, while the flag stops reads and writes begun later.
    cancelled_ = true;
    boost::system::error_code ec;
    s_.cancel(ec);
  }
  // The connection's descriptor handed to a socket of `home`'s: a stream can then run its system
  // calls on another thread than the one that accepted it.
  dorv_turn::LocalStreamPtr moved_to(const asio::any_io_executor& home) override {
    boost::system::error_code ec;
    // Read first, since assign needs the protocol and a released socket can no longer supply it.
    const auto protocol = s_.local_endpoint(ec).protocol();
    if (ec) return nullptr;
    const auto fd = s_.release(ec);
    if (ec) return nullptr;
    tcp::socket moved(home);
    moved.assign(protocol, fd, ec);
    if (ec) {
      // Taken back as it was: the stream carries on where it is.
      s_.assign(protocol, fd, ec);
      return nullptr;
    }
    auto out = std::make_unique<TcpLocalStream>(std::move(moved));
    out->abort_ = abort_;
    out->cancelled_ = cancelled_;
    return out;
  }

 private:
  tcp::socket s_;
  bool abort_ = false;
  bool cancelled_ = false;
};

}  // namespace

dorv_turn::LocalStreamPtr tcp_local_stream(tcp::socket socket) {
  return std::make_unique<TcpLocalStream>(std::move(socket));
}

asio::awaitable<dorv::Result<dorv_turn::LocalStreamPtr>> connect_tcp_stream(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  // Accepts address literals only; a host name such as localhost is an error, not a lookup.
  auto addr = asio::ip::make_address(host, ec);
  if (ec) co_return dorv::Error("not an IP address: " + host);
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect(tcp::endpoint(addr, port), kAwait);
  if (cec) co_return io_error(cec).context("connecting to " + host + ":" + std::to_string(port));
  co_return tcp_local_stream(std::move(s));
}

}  // namespace dorv_session
