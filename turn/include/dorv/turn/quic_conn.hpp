// One QUIC connection (version 1) with its TLS 1.3 raw-public-key session, as a state machine
// that owns no socket and no timer: datagrams go in with on_datagram, come out of
// write_datagrams, time moves only when the caller passes it, and expiry() says when the caller
// must call handle_expiry next. Streams keep their own send and receive buffers; received bytes
// return flow-control credit to the peer only once the application has read them.
//
// The driver of this object (the QUIC endpoint) turns the change marks it leaves behind
// (take_changes) into wake-ups of whoever waits on a stream or on the connection.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/platform/socket_address.hpp"
#include "dorv/turn/pinning.hpp"

struct ngtcp2_conn;

namespace dorv_turn::quic {

enum class PacketSuite : std::uint8_t;
struct SealJob;
struct OpenKeys;
struct OpenedPacket;
struct AeadRef;
class HeaderMask;

// Leaves the bytes a vector grows by uninitialised: a receive sizes its buffer for the kernel to
// fill, and zeroing 64 KiB for every read would cost more than the read.
template <class T, class A = std::allocator<T>>
class UninitAllocator : public A {
  using Traits = std::allocator_traits<A>;

 public:
  template <class U>
  struct rebind {
    using other = UninitAllocator<U, typename Traits::template rebind_alloc<U>>;
  };
  using A::A;
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    Traits::construct(static_cast<A&>(*this), p, std::forward<Args>(args)...);
  }
};

// A batch of datagrams as a connection writes it: each packet's room is taken at its full size and
// then cut to what the library wrote, so zeroing that room first would be wasted work on every
// packet.
using DatagramBuf = std::vector<std::uint8_t, UninitAllocator<std::uint8_t>>;

// Stream data as it moves between the application and a connection. The standard allocator keeps
// growing and copying these a memmove (an allocator of its own would copy byte by byte).
using Bytes = std::vector<std::uint8_t>;


// Nanoseconds on a monotonic clock that the caller chooses (a manual one in tests).
using Timestamp = std::uint64_t;
inline constexpr Timestamp kNever = ~Timestamp{0};
inline constexpr std::uint64_t kMillis = 1'000'000;

// No datagram of a connection carries more UDP payload than this, and the client's first flight
// is padded to it.
inline constexpr std::size_t kDatagramSize = 1200;

// The length of every connection id a connection here issues, and so the one the short headers
// it receives are read with.
inline constexpr std::size_t kCidLen = 16;

struct Address {
  sockaddr_storage storage{};
  socklen_t len = 0;
  static Address from(const sockaddr* sa, socklen_t len);
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool operator==(const Address& o) const;
  std::string text() const;
};

// The transport settings of a data-plane connection.
struct TransportOptions {
  std::uint64_t idle_timeout_ms = 30'000;
  std::uint64_t keep_alive_ms = 5'000;  // 0: no keep-alive
  std::uint64_t stream_window = 1'250'000;
  std::uint64_t max_streams_bidi = 100;
  std::uint64_t max_streams_uni = 100;
  // Bytes a connection keeps for its streams that the peer has not yet acknowledged.
  std::uint64_t send_window = 10'000'000;
  // Per stream, so that one busy stream leaves room for the others.
  std::uint64_t stream_send_buffer = 2'000'000;
  std::uint64_t initial_rtt_ms = 333;
  // Application packets sealed and opened with this side's own contexts where the negotiated
  // suite allows (false: all through the TLS library, for checking one against the other).
  bool own_packet_protection = true;
  // Replaces the TLS priority list when set (tests force one cipher suite); read only while the
  // connection is made. (A plain pointer keeps these options trivially copyable: coroutines take
  // them by value.)
  const char* tls_priorities = nullptr;
};

// What a device side accepts: its own identity, the protocol, and optionally the one operator key
// it lets in (without one, any raw public key is accepted).
struct ServerTlsConfig {
  std::shared_ptr<const CryptoProvider> provider;
  std::shared_ptr<const RawKeyIdentity> identity;
  std::shared_ptr<const PinnedDeviceKey> client_pin;
  std::vector<std::string> alpn{"dorv/1"};
};

enum class ConnState { handshaking, established, closing, draining, closed };

enum class ReadStatus { data, would_block, end, reset };
struct ReadResult {
  ReadStatus status = ReadStatus::would_block;
  std::size_t n = 0;
  std::uint64_t error_code = 0;  // for reset
};

enum class WriteStatus { accepted, would_block, stopped, closed };
struct WriteResult {
  WriteStatus status = WriteStatus::would_block;
  std::size_t n = 0;
};

// Marks left by the last calls, for the driver to wake waiters.
struct Changes {
  std::vector<std::int64_t> streams;  // streams whose read or write side changed
  bool accepted = false;              // new streams from the peer are waiting
  bool credit = false;                // more local streams may be opened
  bool state = false;                 // handshake progress or the connection's end
};

class QuicConn {
 public:
  // The operator side. `tls` must hold the pinned verifier and the identity; its ALPN list is
  // replaced by "dorv/1".
  static dorv::Result<std::unique_ptr<QuicConn>> client(TlsClientConfig tls, const Address& local,
                                                        const Address& remote, Timestamp now,
                                                        TransportOptions options = {});
  // The device side, from the client's first datagram (which is then fed to it).
  static dorv::Result<std::unique_ptr<QuicConn>> accept(std::shared_ptr<const ServerTlsConfig> tls,
                                                        std::span<const std::uint8_t> first_datagram,
                                                        const Address& local, const Address& remote,
                                                        Timestamp now, TransportOptions options = {});
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  bool is_server() const { return server_; }
  ConnState state() const { return state_; }
  // The client may count on the device having accepted its key only once the handshake is
  // confirmed; the server's handshake is confirmed when it completes.
  bool handshake_confirmed() const { return confirmed_; }
  // Why the connection ended (also set while closing or draining); empty while it runs.
  const std::optional<dorv::Error>& close_error() const { return close_error_; }
  // True once nothing more will ever go in or out: the endpoint may forget the connection.
  bool is_dead() const { return state_ == ConnState::closed; }

  // One received datagram, from the connection's remote address.
  void on_datagram(std::span<const std::uint8_t> datagram, Timestamp now);
  // One received datagram from `from`. The client's path never changes: a datagram from any
  // address counts as coming over it (a client that moves to another datagram path keeps the
  // remote address it knows). The server follows a client that shows up from a new address once
  // the library has accepted the move, and from then on sends there (see write_datagrams).
  void on_datagram(std::span<const std::uint8_t> datagram, const Address& from, Timestamp now);
  // The same with the datagram's packet opened already on another thread (see open_packet, and
  // open_keys for the keys to open with); taken only where the connection would have opened those
  // bytes with that key and nonce itself, else the datagram goes the usual way.
  void on_datagram(std::span<const std::uint8_t> datagram, const Address& from, Timestamp now,
                   const OpenedPacket* opened);
  // The application receive keys of the newest packet this connection has opened, its number and
  // key phase; null before there are any, or when they are the TLS library's.
  const OpenKeys* open_keys() const { return rx_open_.get(); }
  // Writes up to `max_datagrams` datagrams into `out`, one after another; `sizes` gets each one's
  // length. Returns how many were written. Call until it returns fewer than asked. All of them go
  // to one address, given in `to` when set: a datagram for another address (a server checking a
  // new path) waits for the next call.
  //
  // With `unsealed` given, the application packets of the batch are left in the clear and each
  // described there (offsets into `out`), for seal_packets to seal on another thread: none of the
  // batch may leave before that has succeeded. Without it every packet is sealed on return.
  std::size_t write_datagrams(Timestamp now, DatagramBuf& out, std::vector<std::size_t>& sizes,
                              std::size_t max_datagrams, Address* to = nullptr,
                              std::vector<SealJob>* unsealed = nullptr);
  Timestamp expiry() const;
  void handle_expiry(Timestamp now);
  // Makes the next write_datagrams send an ack-eliciting packet even when nothing else waits, so
  // that a peer learns at once where a client that moved to another path is now.
  void probe_path(Timestamp now);

  // Streams. open_bidi gives nullopt while the peer's stream limit is used up (wait for
  // Changes::credit) or once the connection is no longer established (see state()).
  std::optional<std::int64_t> open_bidi();
  std::optional<std::int64_t> accept_stream();
  ReadResult stream_read(std::int64_t id, std::span<std::uint8_t> out);
  WriteResult stream_write(std::int64_t id, std::span<const std::uint8_t> data);
  // The same for a buffer the caller gives away: taken whole, without a copy, when all of it
  // fits; else nothing is taken (would_block, `chunk` untouched) and the caller writes it by parts.
  WriteResult stream_write_whole(std::int64_t id, Bytes& chunk);
  // Hands over what has arrived in one buffer, without a copy where it can (`out` is replaced).
  ReadResult stream_read_whole(std::int64_t id, Bytes& out);
  // A buffer of acknowledged stream data kept for reuse (its contents are stale), or an empty one:
  // a writer that fills its chunks elsewhere takes them back instead of allocating new ones.
  Bytes take_spare_chunk();
  // The end of this side's data, after everything written so far.
  void stream_finish(std::int64_t id);
  // Asks the peer to stop sending on the stream.
  void stream_stop_sending(std::int64_t id, std::uint64_t code);
  // Abandons this side's sending with RESET_STREAM.
  void stream_reset(std::int64_t id, std::uint64_t code);
  // The application is done with the stream: whatever was not ended cleanly is reset and the
  // stream is forgotten once the library is done with it too.
  void stream_release(std::int64_t id);
  // Bytes written by the application and not yet acknowledged by the peer.
  std::uint64_t stream_unacked(std::int64_t id) const;
  // True once everything written, and the end if finished, is acknowledged.
  bool stream_all_acked(std::int64_t id) const;

  // Starts closing with an application error code and reason; idempotent.
  void close(std::uint64_t app_error_code, std::string_view reason, Timestamp now);

  Changes take_changes();

  // Whole UDP datagrams counted as they pass through this object.
  std::uint64_t udp_bytes_sent() const { return udp_tx_; }
  std::uint64_t udp_bytes_received() const { return udp_rx_; }
  std::uint64_t udp_datagrams_sent() const { return udp_tx_count_; }
  std::uint64_t udp_datagrams_received() const { return udp_rx_count_; }

  // The connection ids datagrams for this connection carry (for demultiplexing on a server).
  std::vector<std::vector<std::uint8_t>> local_cids() const;
  // Where the connection sends: fixed on the client, the peer's current address on the server.
  const Address& remote() const { return remote_; }
  // True once the application keys are this side's own (see TransportOptions).
  bool own_packet_protection() const { return own_suite_.has_value(); }
  // Asks for a key update (tests; the library also updates by itself when it must).
  bool initiate_key_update(Timestamp now);
  // The exporter and the peer's key, for callers that need them.
  gnutls_session_t tls_session() const { return tls_; }

  struct Callbacks;  // the library's callbacks, defined with the implementation

 private:
  struct Stream {
    // Send side: chunks written by the application; `base` is the stream offset of the first one.
    std::deque<Bytes> chunks;
    std::uint64_t base = 0;
    std::uint64_t written = 0;  // stream offset after the last byte the application wrote
    std::uint64_t sent = 0;     // offset up to which the library has taken the data
    std::uint64_t acked = 0;    // contiguous acknowledged offset
    bool fin_wanted = false;
    bool fin_sent = false;
    bool write_blocked = false;  // flow control of the peer
    bool stopped = false;        // the peer sent STOP_SENDING, or this side reset the stream
    // Receive side.
    // Bytes from `recv_head` on are unread; the front is dropped once it grows past the rest.
    Bytes recv;
    std::size_t recv_head = 0;
    bool fin_received = false;
    bool reset_received = false;
    std::uint64_t reset_code = 0;
    bool read_stopped = false;
    // Life.
    bool closed_by_library = false;
    bool released = false;
  };

  QuicConn() = default;
  dorv::Result<void> init_tls_client(TlsClientConfig& tls);
  dorv::Result<void> init_tls_server();
  Stream* find(std::int64_t id);
  const Stream* find(std::int64_t id) const;
  // After the application took `n` bytes: the peer may send that much more.
  void return_credit(std::int64_t id, const Stream& s, std::size_t n);
  // What a read finds when nothing is buffered.
  ReadResult read_status(const Stream& s) const;
  // Every acknowledgement and every stream frame marks its stream: with one stream busy the same
  // id comes again and again, and is kept once instead of being sorted out later.
  void mark(std::int64_t id) {
    if (changes_.streams.empty() || changes_.streams.back() != id) changes_.streams.push_back(id);
  }
  // Keeps a few acknowledged chunks for the next writes: at full speed megabytes a second go
  // through the send buffers, and fresh large allocations cost page faults as the heap grows and
  // shrinks under them.
  void recycle(Bytes&& chunk) {
    if (spare_chunks_.size() < kSpareChunks && chunk.capacity() <= kSpareChunkBytes) spare_chunks_.push_back(std::move(chunk));
  }
  static constexpr std::size_t kSpareChunks = 8, kSpareChunkBytes = 256 * 1024;
  void fail(dorv::Error why, Timestamp now, bool send_close);
  void enter_closed();
  void enter_closed_streams();
  void after_library_call();
  // After a received application packet opened with `key` under `nonce`, its first byte
  // unprotected: keeps open_keys() at the newest packet's.
  void note_opened(const AeadRef& key, const std::uint8_t* nonce, std::uint8_t first);
  void check_alpn();

  bool server_ = false;
  std::optional<PacketSuite> own_suite_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  // Kept for the session's lifetime: the verifier and credentials the session points at.
  TlsClientConfig client_tls_;
  std::shared_ptr<const ServerTlsConfig> server_tls_;
  struct ConnRef;
  std::unique_ptr<ConnRef> conn_ref_;
  TransportOptions options_;
  Address local_, remote_;

  ConnState state_ = ConnState::handshaking;
  bool confirmed_ = false;
  std::optional<dorv::Error> close_error_;
  // Kept from the handshake callback, where GnuTLS's own text is still at hand.
  std::optional<std::string> tls_failure_;
  std::vector<std::uint8_t> close_packet_;
  Timestamp close_deadline_ = kNever;
  bool close_resend_ = false;

  std::map<std::int64_t, Stream> streams_;
  std::vector<Bytes> spare_chunks_;
  std::deque<std::int64_t> incoming_;
  std::deque<std::int64_t> send_queue_;  // streams that may have something to send
  // A stream held back by the peer's flow control is out of the send queue, and the library has
  // no callback for a STOP_SENDING: only a write on the stream would tell of it. So after packets
  // came in, each held-back stream is tried once more (a peer that stopped reading gives it no
  // more credit, and its writer would wait for room forever).
  bool any_write_blocked_ = false;
  bool retry_write_blocked_ = false;
  std::uint64_t buffered_ = 0;           // unacknowledged bytes over all streams
  std::uint64_t pending_streams_credit_ = 0;
  // Work the callbacks leave for after the library call (ngtcp2 must not be re-entered).
  std::vector<std::pair<std::int64_t, std::uint64_t>> deferred_credit_;
  std::vector<std::int64_t> reaped_;
  int last_liberr_ = 0;
  Changes changes_;

  std::uint64_t udp_tx_ = 0, udp_rx_ = 0, udp_tx_count_ = 0, udp_rx_count_ = 0;
  bool probe_wanted_ = false;  // the keep-alive time is cut short until the next datagram
  // A written datagram for another address than the rest of its batch, sent first next time.
  std::vector<std::uint8_t> carry_;
  Address carry_to_;
  std::vector<SealJob> seal_now_;  // a batch written to be sealed before write_datagrams returns
  std::shared_ptr<HeaderMask> rx_mask_;  // the application receive key's header mask
  std::unique_ptr<OpenKeys> rx_open_;
};

}  // namespace dorv_turn::quic
