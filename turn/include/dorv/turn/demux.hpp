// The UDP demultiplexer: the only reader of a gather socket, which sorts every datagram to a
// registered STUN waiter, the TURN side (datagrams from the TURN server) or the direct side
// (everything else), and `ChannelConn`, the datagram connection over one of its two queues.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/sync.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/datagram_conn.hpp"
#include "dorv/turn/udp_socket.hpp"

namespace dorv_turn::quic {
struct RecvBatch;
}

namespace dorv_turn::demux {

inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::size_t kReadBuffer = 2048;

using Datagram = dorv_turn::Datagram;

// Where one datagram goes.
enum class Route { Waiter, Turn, Direct };
// The routing rule: a STUN-shaped datagram (at least 20 bytes, first byte at most 63, the magic
// cookie in bytes 4-7) from the waiter's expected source goes to the waiter; otherwise datagrams
// from the TURN server go to the TURN side and all others to the direct side.
Route route(std::span<const std::uint8_t> data, const SocketAddr& from, const SocketAddr& turn_server,
            const std::optional<SocketAddr>& waiter_source);

// One reply for one STUN waiter. Dropping the sender without a reply closes the channel.
using ReplyChannel = dorv::rt::Channel<std::vector<std::uint8_t>>;
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplyChannel> ch) : ch_(std::move(ch)) {}
  ~ReplySender() { ch_->close(); }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  void send(std::vector<std::uint8_t> reply) { ch_->try_send(reply); }

 private:
  std::shared_ptr<ReplyChannel> ch_;
};

// At most one STUN waiter at a time. The lock is held only to register and to check-and-take.
class WaiterSlot {
 public:
  // Registers a waiter for a reply from `source` and gives the channel its reply arrives on. An
  // earlier waiter is dropped: its channel closes without a reply.
  std::shared_ptr<ReplyChannel> register_waiter(const SocketAddr& source);
  // The waiter's expected source, when one is registered.
  std::optional<SocketAddr> source() const;
  // Takes the waiter when `from` is its source; the caller hands it the reply.
  std::unique_ptr<ReplySender> take_if(const SocketAddr& from);

 private:
  mutable std::mutex mu_;
  std::atomic<bool> armed_{false};  // a waiter is registered (read without the lock)
  std::optional<SocketAddr> source_;
  std::unique_ptr<ReplySender> sender_;
};

struct Shared;

// The direct side's socket reads taken over by its one consumer, a QUIC endpoint on the thread the
// demultiplexer's reader runs on: the socket is read straight into the endpoint's batch (no copy
// and queue per datagram, no wake of a task in between). What is not the direct side's is sorted
// out of it and goes where the reader would have put it. The reader waits meanwhile; dropping this
// hands the socket back to it. Used only from the reader's thread.
class DirectReads {
 public:
  explicit DirectReads(std::shared_ptr<Shared> shared);
  ~DirectReads();
  DirectReads(const DirectReads&) = delete;
  DirectReads& operator=(const DirectReads&) = delete;
  // Appends what was queued for the direct side before, then what the socket holds now, without
  // waiting. An error once the direct side is closed, or when the socket fails.
  dorv::Result<void> read(quic::RecvBatch& batch);
  // Until the socket has something to read, a datagram is fed to the side, the side is closed or
  // `stop` is emitted; false when it is not worth reading again.
  boost::asio::awaitable<bool> wait(boost::asio::cancellation_slot stop);

 private:
  std::shared_ptr<Shared> shared_;
};

class ChannelConn final : public DatagramConn {
 public:
  ChannelConn(std::shared_ptr<Shared> shared, int side, SocketAddr local, std::shared_ptr<UdpSocket> socket);
  ~ChannelConn() override;

  boost::asio::awaitable<dorv::Result<void>> connect(SocketAddr addr) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override;
  dorv::Result<SocketAddr> local_addr() const override { return local_; }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  // Ends this side for good: a receive waiting on it ends at once (kConnClosed) without a
  // datagram, as does every later one; what was queued is dropped and sends fail. The other side
  // carries on; with both closed or dropped the reader stops.
  boost::asio::awaitable<dorv::Result<void>> close() override;
  const std::type_info& type() const noexcept override { return typeid(ChannelConn); }
  // Waits for at least one datagram, then appends it and what else is queued, up to `max` in
  // all, in arrival order: one wake for a burst instead of one per datagram. The payloads are
  // moved out, not copied. An error once the demultiplexer has closed and its queue is empty.
  boost::asio::awaitable<dorv::Result<void>> recv_batch(std::vector<Datagram>& out, std::size_t max) override;
  // Queues a datagram that reached this machine another way (the IPv6 socket of a dual-stack
  // direct connection) behind what the reader sorted here, so one receive takes both. Waits for
  // room; false once this side's queue is closed.
  boost::asio::awaitable<bool> feed(Datagram d);
  // Every side sends straight on the shared socket.
  std::shared_ptr<UdpSocket> send_socket(const SocketAddr&) const override { return socket_; }
  // The socket this side sends on.
  const std::shared_ptr<UdpSocket>& socket() const { return socket_; }
  // The direct side's reads for a consumer on `ex`, or null: on the TURN side, on another thread
  // than the reader's, or while they are taken.
  std::unique_ptr<DirectReads> take_reads(const boost::asio::any_io_executor& ex) override;

 private:
  void shut();

  std::shared_ptr<Shared> shared_;
  int side_;
  SocketAddr local_;
  std::shared_ptr<UdpSocket> socket_;
  dorv::rt::Mutex rx_lock_;
};

struct Demux {
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<WaiterSlot> waiters;
  std::shared_ptr<ChannelConn> turn_conn;    // for the TURN client
  std::shared_ptr<ChannelConn> direct_conn;  // for the direct path
};

// Starts the reader on `socket`. It ends when both connections are gone or on a receive error
// other than connection refused or reset; queued datagrams stay readable after that.
Demux spawn_demux(std::shared_ptr<UdpSocket> socket, SocketAddr turn_server);

}  // namespace dorv_turn::demux
