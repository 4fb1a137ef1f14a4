// TURN over TLS: one TLS stream to the TURN server presented as a datagram connection. STUN and
// ChannelData messages travel back to back on the stream, each ChannelData message padded to a
// multiple of 4 bytes; one send is one message, one receive gives one message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dorv/runtime/sync.hpp"
#include "dorv/turn/datagram_conn.hpp"

namespace dorv_turn::turn_tls {

// The size of the frame that starts with `header` (its first 4 bytes): 20 + length for STUN,
// 4 + length for ChannelData (first byte 0x40-0x7F), the padding not counted.
std::size_t frame_total(std::span<const std::uint8_t, 4> header);
// The zero bytes that follow a frame of `total` bytes with `first` as its first byte.
std::size_t frame_padding(std::uint8_t first, std::size_t total);

// PEM roots trusted besides the built-in ones by every later connect. Only tests call this.
void set_extra_roots(std::vector<std::string> pem);

struct Stream;

}  // namespace dorv_turn::turn_tls

namespace dorv_turn {

class TurnTlsConn final : public DatagramConn {
 public:
  TurnTlsConn(std::shared_ptr<turn_tls::Stream> stream, SocketAddr local, SocketAddr remote);
  ~TurnTlsConn() override;

  boost::asio::awaitable<dorv::Result<void>> connect(SocketAddr) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  // One whole frame (padding skipped); "TURN message exceeds buffer" when it does not fit, and the
  // frame stays unread.
  boost::asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  // Writes `data` as one frame to the server, whatever `to` says; gives data's length.
  boost::asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override;
  dorv::Result<SocketAddr> local_addr() const override { return local_; }
  std::optional<SocketAddr> remote_addr() const override { return remote_; }
  boost::asio::awaitable<dorv::Result<void>> close() override;
  const std::type_info& type() const noexcept override { return typeid(TurnTlsConn); }
  // The frames read already, up to `max`, after waiting for the first.
  boost::asio::awaitable<dorv::Result<void>> recv_batch(std::vector<Datagram>& out, std::size_t max) override;
  // The frames (each a whole STUN or ChannelData message) written in one go, padded as they go.
  boost::asio::awaitable<void> send_batch_to(std::span<const std::uint8_t> data, std::span<const std::size_t> sizes,
                                             SocketAddr to) override;
  const std::shared_ptr<turn_tls::Stream>& stream() const { return stream_; }

 private:
  // The next frame into `pending_` unless one waits there already; the caller holds reader_.
  boost::asio::awaitable<dorv::Result<void>> await_frame();
  std::shared_ptr<turn_tls::Stream> stream_;
  SocketAddr local_, remote_;
  dorv::rt::Mutex reader_, writer_;
  std::optional<std::vector<std::uint8_t>> pending_;  // a frame that did not fit, under reader_
  std::vector<std::vector<std::uint8_t>> burst_;      // under reader_
};

namespace turn_tls {
// Resolves `host`, connects TCP to its first IPv4 address and runs the TLS handshake checking the
// server certificate for `host` against the built-in roots.
boost::asio::awaitable<dorv::Result<std::shared_ptr<TurnTlsConn>>> connect(std::string host, std::uint16_t port);
}  // namespace turn_tls

}  // namespace dorv_turn
