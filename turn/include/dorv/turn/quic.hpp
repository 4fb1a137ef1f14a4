// The QUIC endpoint that drives QuicConn objects over a datagram path: one per home executor, it
// owns the path, one timer and the batched send; its connections, their streams and its path all
// live on that executor. Callers on another executor reach it by a post (the slow path); callers
// on it touch it directly.
//
// The operator side gets its endpoint from quic_client_config and connects with quic_connect;
// the device side (the lab agent, tests) makes a server endpoint and accepts.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/platform/udp_batch.hpp"
#include "dorv/turn/data_plane.hpp"
#include "dorv/turn/local_stream.hpp"
#include "dorv/turn/pinning.hpp"
#include "dorv/turn/quic_conn.hpp"

namespace dorv_turn::quic {

// Datagrams received in one go: laid back to back in `data`.
struct RecvBatch {
  std::vector<std::uint8_t, UninitAllocator<std::uint8_t>> data;
  std::vector<std::size_t> sizes;
  std::vector<Address> from;
  // The reader's wish: the batch is handed over once it holds this many bytes (0: when the path
  // sees fit). A path that reads in bursts may hand over more, or ignore it.
  std::size_t enough = 0;
  void clear() {
    data.clear();
    sizes.clear();
    from.clear();
  }
};

// The most one read of a UDP socket gives: a datagram, or a run of coalesced segments.
inline constexpr std::size_t kCoalescedRead = 65536;
// How much a received batch takes by default before it goes to its connections: four coalesced
// reads (the endpoint's other work waits for the batch; see the endpoint's batch bounds).
inline constexpr std::size_t kRecvBatchBytes = 4 * kCoalescedRead;

// Reads the UDP socket `fd` into `batch`, one coalesced read at a time straight to the end of
// `batch.data`, until the socket has nothing more, the batch holds `batch.enough` bytes
// (kRecvBatchBytes when 0) or 64 reads were made. Each read is handed to `file(at, total, seg, from,
// from_len)`, which finds its `total` bytes at `batch.data[at]` in segments of `seg` (a single
// datagram, perhaps empty, has `seg == total`) and either files them in `batch.sizes` and
// `batch.from` or cuts them back out. Returns 0, or the errno of a failed read; a read that only
// reports an earlier send meeting a closed port is skipped.
template <class File>
int read_coalesced(int fd, RecvBatch& batch, File&& file);

// A path's sends as a thread apart from the endpoint's makes them: from one thread at a time, each
// waiting a bounded while for room (what still finds none is dropped, for QUIC to send again). It
// stays usable after its path has been closed or swapped out; what it sends then goes out on the
// socket it was made for, or nowhere.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  virtual void send(const Address& to, std::span<const std::uint8_t> data, std::span<const std::size_t> sizes) = 0;
};

// A sender on the UDP socket `fd`, through a descriptor of its own: the socket's owner may close
// `fd` while a send is under way. With `to`, everything goes there whatever a batch names (a path
// that sends to its own peer). Null when the descriptor cannot be had.
std::shared_ptr<DatagramSender> udp_thread_sender(int fd, std::optional<Address> to = std::nullopt);

// What an endpoint sends and receives through: a UDP socket of its own, or a datagram connection
// of the transport (a TURN relay, a punched path). Used from the endpoint's executor only, but for
// the sender it may give out.
class DatagramIo {
 public:
  virtual ~DatagramIo() = default;
  // Where another thread may send on this path; null when only `send` can.
  virtual std::shared_ptr<DatagramSender> thread_sender() { return nullptr; }
  // Whether thread_sender() would give a sender, without making one.
  virtual bool can_send_apart() const { return false; }
  virtual Address local_address() const = 0;
  // Waits for at least one datagram and appends what is there. An error ends the endpoint.
  virtual boost::asio::awaitable<dorv::Result<void>> receive(RecvBatch& batch) = 0;
  // Sends the datagrams laid back to back in `data` to `to`, waiting while the path is full. A
  // failed send is dropped: QUIC's loss recovery sends again.
  virtual boost::asio::awaitable<void> send(const Address& to, std::span<const std::uint8_t> data,
                                            std::span<const std::size_t> sizes) = 0;
  // Ends pending and later receives with an error.
  virtual void close() = 0;
};

// A UDP socket bound to `bind` on `ex`, sending with segmentation offload and receiving with
// coalescing where the kernel has them.
dorv::Result<std::unique_ptr<DatagramIo>> udp_datagram_io(const boost::asio::any_io_executor& ex, const Address& bind);

class QuicEndpoint;
class QuicConnection;
struct EndpointCore;
struct ConnEntry;

// One bidirectional stream as a local byte stream. Dropping it releases the stream (what was not
// ended cleanly is reset).
class QuicStream final : public LocalStream {
 public:
  QuicStream(std::shared_ptr<QuicConnection> conn, std::int64_t id);
  ~QuicStream() override;
  boost::asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<dorv::Result<void>> shutdown_write() override;
  // As read_some and write_all, with buffers handed over whole: at the stream's home the data
  // moves between the buffer and the connection without a copy where it can. read_chunk replaces
  // `out` with what has arrived (empty at the end).
  boost::asio::awaitable<dorv::Result<std::size_t>> read_chunk(Bytes& out);
  boost::asio::awaitable<dorv::Result<void>> write_chunk(Bytes chunk);
  // At home, without waiting: as read_chunk, or 0 when nothing has arrived, or nothing when the
  // stream has ended or failed or this runs away from home (a read_chunk then tells which).
  std::optional<std::size_t> try_read_chunk(Bytes& out);
  // At home: a buffer that carried this connection's stream data and was acknowledged, for the
  // next write_chunk to be filled in (stale contents), or an empty one. Away: always empty.
  Bytes take_spare_chunk();
  void abort_on_close() override { abort_ = true; }
  void cancel() override;
  // Asks the peer to stop sending on this stream.
  void stop_sending(std::uint64_t code);
  // Ends a read under way, and later ones, with 0; writes go on.
  void cancel_read();
  std::int64_t id() const { return id_; }
  // The executor the stream's connection lives on, and whether the caller runs there.
  const boost::asio::any_io_executor& home() const;
  bool at_home() const;

 private:
  static constexpr std::size_t kAwayReadSize = 131072, kWholeWriteMax = 262144;
  boost::asio::awaitable<dorv::Result<std::size_t>> read_impl(std::span<std::uint8_t> buf, Bytes* whole);
  boost::asio::awaitable<dorv::Result<void>> write_impl(std::span<const std::uint8_t> data, Bytes* whole);
  // Lets a read or write waiting at home look at its cancellation.
  void wake_waiters();
  std::shared_ptr<QuicConnection> conn_;
  std::int64_t id_;
  std::shared_ptr<std::atomic<bool>> cancelled_, read_cancelled_;
  bool abort_ = false;
};

class QuicConnection final : public QuicConnectionHandle, public std::enable_shared_from_this<QuicConnection> {
 public:
  QuicConnection(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<ConnEntry> entry);
  ~QuicConnection() override;

  // A new bidirectional stream; waits while the peer's stream limit is used up. Fails once the
  // connection has ended.
  boost::asio::awaitable<dorv::Result<std::unique_ptr<QuicStream>>> open_bi();
  // The next stream the peer opened; fails once the connection has ended.
  boost::asio::awaitable<dorv::Result<std::unique_ptr<QuicStream>>> accept_bi();

  UdpTotals udp_totals() const override;
  void close(std::uint64_t app_error_code, std::string_view reason) override;
  boost::asio::awaitable<void> wait_closed() override;
  // Why it ended, once it has.
  std::optional<dorv::Error> close_error() const;
  // Where the connection sends (on a device side: the operator's current address).
  Address remote() const;
  UdpCounts udp_counts() const override;

  const std::shared_ptr<QuicEndpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<ConnEntry>& entry() const { return entry_; }

 private:
  std::shared_ptr<QuicEndpoint> endpoint_;
  std::shared_ptr<ConnEntry> entry_;
};

// Where endpoints seal their application packets and send them: on a thread of their own while
// the endpoint's thread writes the next batch (`true`), on the endpoint's thread (`false`), or
// (nullopt, the default) apart while the machine has processors to spare. Apart only on a path
// another thread may send on (a UDP socket, a datagram connection straight on one).
void set_seal_apart(std::optional<bool> forced);

// Where endpoints open their received application packets: whole batches on a thread of their
// own, ahead of the endpoint's thread, which then reads the next batch while one is opened
// (`true`); on the endpoint's thread (`false`); or (nullopt, the default) apart while the machine
// has processors to spare, as for sealing, and on the same paths. Apart takes the packets'
// decryption (about a third of a receiving endpoint's thread) away from the thread that limits
// one stream, at the cost of the opened bytes crossing to that thread's core and a hand-off per
// batch.
void set_open_apart(std::optional<bool> forced);

class QuicEndpoint final : public QuicEndpointHandle, public std::enable_shared_from_this<QuicEndpoint> {
 public:
  // A client endpoint (`server` null) or one that also accepts connections.
  static std::shared_ptr<QuicEndpoint> create(const boost::asio::any_io_executor& ex, std::unique_ptr<DatagramIo> io,
                                              std::shared_ptr<const ServerTlsConfig> server = nullptr);
  // Stops the endpoint: its connections close and its path is closed.
  ~QuicEndpoint() override;

  // Connects to `remote` with `tls` and waits for the handshake to be confirmed (the device has
  // accepted this side's key). The failure names what went wrong.
  boost::asio::awaitable<dorv::Result<std::shared_ptr<QuicConnection>>> connect(TlsClientConfig tls, Address remote,
                                                                                TransportOptions options = {});
  // The next connection whose handshake has completed; null once the endpoint has stopped.
  boost::asio::awaitable<std::shared_ptr<QuicConnection>> accept();

  boost::asio::awaitable<void> wait_idle() override;
  // The local address of the path in use.
  Address local_address() const;

  // Moves a client endpoint onto another datagram path while its connections stay open: their
  // streams, keys and packet numbers carry on, the old path is closed, and what waited to be sent
  // goes out on the new one. The connections keep the addresses they know (a path whose datagrams
  // should look as if they came from the old peer address says so itself, as a TURN relay path
  // with a receive source does); the device side sees this side arrive from its new address and
  // follows it. Fails, closing `io`, on a device-side endpoint or one that has stopped.
  boost::asio::awaitable<dorv::Result<void>> rebind(std::unique_ptr<DatagramIo> io) override;
  const boost::asio::any_io_executor& executor() const;

  // The default client configuration that quic_client_config builds.
  std::optional<TlsClientConfig> default_client;
  std::optional<Address> default_peer;

  const std::shared_ptr<EndpointCore>& core() const { return core_; }

 private:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  std::shared_ptr<EndpointCore> core_;
};

// A client endpoint over `io` toward `peer` whose connections pin `device_key` and present
// `identity`, with the protocol "dorv/1".
dorv::Result<std::shared_ptr<QuicEndpoint>> quic_client_config(const boost::asio::any_io_executor& ex,
                                                               std::unique_ptr<DatagramIo> io, const Address& peer,
                                                               std::span<const std::uint8_t, 32> device_key,
                                                               std::shared_ptr<const RawKeyIdentity> identity);

// Opens the connection of an endpoint made by quic_client_config, with the server name "dorv".
boost::asio::awaitable<dorv::Result<std::shared_ptr<QuicConnection>>> quic_connect(std::shared_ptr<QuicEndpoint> endpoint,
                                                                                   TransportOptions options = {});

// The first bytes of every stream: the data plane's 16-byte secret, version 1, and the service
// name (cut to 255 bytes) with its length.
std::vector<std::uint8_t> stream_preamble(std::span<const std::uint8_t, 16> secret, std::string_view service);

// Opens a stream on `conn`, sends the preamble and copies both ways until both sides are done;
// end of input passes through as a half-close. Closes `local` when it ends; `guard` counts the
// stream as open for as long as the pump runs.
boost::asio::awaitable<void> stream_pump(std::shared_ptr<QuicConnection> conn,
                                         std::shared_ptr<const std::vector<std::uint8_t>> preamble, LocalStreamPtr local,
                                         OpenStreamGuard guard);

// Copies both ways between an accepted stream and a local stream until both sides are done (the
// device side of a stream, after its preamble has been read).
boost::asio::awaitable<void> stream_splice(std::unique_ptr<QuicStream> stream, LocalStreamPtr local);

template <class File>
int read_coalesced(int fd, RecvBatch& batch, File&& file) {
  constexpr std::size_t kReads = 64;
  const std::size_t enough = batch.enough ? batch.enough : kRecvBatchBytes;
  for (std::size_t i = 0; i < kReads && batch.data.size() < enough; ++i) {
    std::size_t seg = 0;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    // Room for one coalesced read at the batch's end, cut back to what came.
    const std::size_t at = batch.data.size();
    batch.data.resize(at + kCoalescedRead);
    auto r = dorv::platform::udp_receive_segments(fd, std::span<std::uint8_t>(batch.data.data() + at, kCoalescedRead),
                                                  &seg, &from, &from_len);
    const std::size_t total = r.error ? 0 : std::min(static_cast<std::size_t>(r.value), kCoalescedRead);
    batch.data.resize(at + total);
    if (r.error == EAGAIN || r.error == EWOULDBLOCK) break;
    if (r.error == ECONNREFUSED || r.error == ECONNRESET) continue;  // an earlier send met a closed port
    if (r.error) return r.error;
    if (seg == 0 || seg > total) seg = total;
    file(at, total, seg, from, from_len);
  }
  return 0;
}

}  // namespace dorv_turn::quic
