// The datagram connection: what every datagram path of the transport looks like to the code that
// runs over it (the TURN client, QUIC, the hole punch). The demultiplexer's queues, the relayed
// connection of a TURN allocation, the dual-stack direct sockets and TURN over a TLS stream all
// implement it.
//
// Nine operations, in this slot order: connect, receive, receive with source, send, send to an
// address, local address, remote address, close, type inspection; then two for the bulk paths: a
// burst received in one wait, and the bare socket behind a send. The readers of the transport and
// the TURN client use only receive with source and send to an address.
//
// Threading: an implementation accepts one receive and one send in progress at the same time, from
// different tasks. A receive is cancellable (aborting the waiting task ends it); a cancelled
// receive loses no datagram that it had not yet handed out.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <vector>

#include "dorv/common/error.hpp"

namespace dorv_turn {

using SocketAddr = boost::asio::ip::udp::endpoint;

// Kinds on the errors of datagram connections. A reader skips the first two (an ICMP
// port-unreachable for an earlier send shows up as one of them) and stops on anything else.
inline constexpr std::string_view kConnRefused = "ConnectionRefused";
inline constexpr std::string_view kConnReset = "ConnectionReset";
inline constexpr std::string_view kIoError = "IoError";
// The connection is finished for good (its queue, stream or allocation is gone).
inline constexpr std::string_view kConnClosed = "ConnectionClosed";

// An I/O error with its kind: refused and reset get their own kinds, everything else kIoError.
dorv::Error io_error(std::error_code ec, std::string_view what = {});
// An I/O error with a fixed text (kIoError unless another kind is given).
dorv::Error io_error(std::string message, std::string_view kind = kIoError);
// True for the errors a read loop skips: connection refused and connection reset.
bool is_transient_recv_error(const dorv::Error& e);

class UdpSocket;
namespace demux {
class DirectReads;
}

// A received datagram that its receiver owns.
struct Datagram {
  std::vector<std::uint8_t> payload;
  SocketAddr from;
};

// A payload buffer holding a copy of `data`, reused from this thread's spare buffers where one is
// left, so a datagram path at full speed does not allocate and free a buffer per datagram.
std::vector<std::uint8_t> take_payload(std::span<const std::uint8_t> data);
// Keeps a payload's buffer among this thread's spares (a bounded number; the rest are freed).
void give_payload(std::vector<std::uint8_t>&& payload);

struct Received {
  std::size_t size = 0;  // bytes copied into the caller's buffer (a longer datagram is cut)
  SocketAddr from;
};

class DatagramConn {
 public:
  virtual ~DatagramConn() = default;

  // 1. Fixes the peer where an implementation has one; most do nothing.
  virtual boost::asio::awaitable<dorv::Result<void>> connect(SocketAddr addr) = 0;
  // 2. Receive with source, without the source.
  virtual boost::asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
  // 3. The next datagram: min(buffer, datagram) bytes copied, the rest lost.
  virtual boost::asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) = 0;
  // 4. Send to the fixed peer (an error where there is none).
  virtual boost::asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t> data) = 0;
  // 5. One datagram to `to`; gives the byte count.
  virtual boost::asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> data,
                                                                    SocketAddr to) = 0;
  // 6.
  virtual dorv::Result<SocketAddr> local_addr() const = 0;
  // 7. Nothing when the connection has no fixed peer.
  virtual std::optional<SocketAddr> remote_addr() const = 0;
  // 8. Ends the connection: a receive waiting on it ends at once without a datagram (kConnClosed
  // or the connection's own end), so a path that is let go (a closed data plane, the old path of
  // a rebind) leaves no reader behind waiting for traffic or a timeout.
  virtual boost::asio::awaitable<dorv::Result<void>> close() = 0;
  // 9. The concrete type, so a holder of the interface can recover it (see `as`).
  virtual const std::type_info& type() const noexcept = 0;

  // 10. Waits for one datagram, then appends it and what else is there without waiting, up to
  // `max` in all, in arrival order: one wake for a burst. The default takes one datagram through
  // `recv_from` (cut at 2048 bytes). Errors as `recv_from` gives them.
  virtual boost::asio::awaitable<dorv::Result<void>> recv_batch(std::vector<Datagram>& out, std::size_t max);
  // 11. The UDP socket a datagram to `to` leaves on unchanged (no framing, no queue), so a bulk
  // sender may put batches on it itself; null where sends take another way.
  virtual std::shared_ptr<UdpSocket> send_socket(const SocketAddr& to) const;
  // 12. The datagrams laid back to back in `data` (their sizes in `sizes`), all to `to`; a
  // datagram that cannot be sent is lost, as on a network. The default sends each by `send_to`.
  virtual boost::asio::awaitable<void> send_batch_to(std::span<const std::uint8_t> data,
                                                     std::span<const std::size_t> sizes, SocketAddr to);
  // 13. The received datagrams handed straight to a consumer running on `ex` (the reader's own
  // thread), past the connection's queue; null where there is no such hand-over, and while
  // another consumer holds them.
  virtual std::unique_ptr<demux::DirectReads> take_reads(const boost::asio::any_io_executor& ex);

  template <class T>
  T* as() noexcept {
    return type() == typeid(T) ? static_cast<T*>(this) : nullptr;
  }
};

}  // namespace dorv_turn
