#include "dorv/turn/turn_udp.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "dorv/turn/demux.hpp"
#include "dorv/turn/turn.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/runtime/channel.hpp"

namespace dorv_turn {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kIncoming = 1024;
constexpr std::size_t kBatch = 64;
// Room per datagram when a receive batch first grows: a full-sized datagram on an Ethernet path.
constexpr std::size_t kDatagramRoom = 1500;

using Item = Datagram;

std::string addr_text(const SocketAddr& a) {
  std::ostringstream out;
  out << a;
  return out.str();
}

quic::Address to_address(const SocketAddr& a) {
  return quic::Address::from(a.data(), static_cast<socklen_t>(a.size()));
}

}  // namespace

struct TurnUdp::Pumps {
  asio::any_io_executor ex;
  // The UDP socket under a direct connection (a demultiplexer's direct side, a bare socket):
  // QUIC's batches go out on it in offloaded sends instead of one queued datagram at a time.
  std::shared_ptr<UdpSocket> direct;
  SocketAddr peer;
  // A TURN allocation over UDP: QUIC's batches are framed and sent from the endpoint's own send,
  // in offloaded batches, without a queue and task in between (a send there waits only for room
  // in a local socket).
  std::shared_ptr<RelayConn> relay_udp;
  // A demultiplexer's direct side on the endpoint's thread: the endpoint reads the shared socket
  // itself, straight into its batch, with no reader task and queue in between.
  std::unique_ptr<demux::DirectReads> reads;
  asio::cancellation_signal stop_reads;
  std::shared_ptr<dorv::rt::Channel<Item>> incoming = dorv::rt::Channel<Item>::bounded(kIncoming);
  // Anything else (TURN over a TLS stream, whose write may wait on the far end) goes through a
  // writer task of its own, so the endpoint never waits on it; a batch at a time, so that a
  // stream takes it in one write.
  struct OutBatch {
    std::vector<std::uint8_t> data;  // the datagrams back to back
    std::vector<std::size_t> sizes;
  };
  std::shared_ptr<dorv::rt::Channel<OutBatch>> outgoing = dorv::rt::Channel<OutBatch>::unbounded();
  asio::cancellation_signal stop_reader, stop_writer;
  bool stopped = false;

  // Ends both tasks wherever they wait; runs on the executor they run on.
  void stop() {
    if (stopped) return;
    stopped = true;
    incoming->close();
    outgoing->close();
    stop_reader.emit(asio::cancellation_type::terminal);
    stop_writer.emit(asio::cancellation_type::terminal);
    stop_reads.emit(asio::cancellation_type::terminal);
    reads.reset();  // the demultiplexer's reader takes the socket back
  }
};

namespace {

// Each task holds the pumps: the cancellation signal its wait is bound to must outlive the wait.
asio::awaitable<void> turn_udp_reader(std::shared_ptr<DatagramConn> conn, std::shared_ptr<TurnUdp::Pumps> pumps) {
  auto in = pumps->incoming;
  try {
    // A burst per wake; the payloads move on whole.
    std::vector<Datagram> burst;
    burst.reserve(kBatch);
    for (;;) {
      burst.clear();
      auto r = co_await conn->recv_batch(burst, kBatch);
      if (!r.ok()) {
        if (is_transient_recv_error(r.error())) continue;
        break;
      }
      // All that fits under one lock; the rest waits for room one at a time.
      for (std::size_t i = in->try_send_many(burst); i < burst.size(); ++i)
        if (!co_await in->send(std::move(burst[i]))) co_return;
    }
  } catch (const boost::system::system_error&) {
    // Aborted with its socket.
  }
  in->close();
}

asio::awaitable<void> turn_udp_writer(std::shared_ptr<DatagramConn> conn, SocketAddr peer,
                                      std::shared_ptr<TurnUdp::Pumps> pumps) {
  auto out = pumps->outgoing;
  try {
    for (;;) {
      auto b = co_await out->recv();
      if (!b) co_return;
      co_await conn->send_batch_to(b->data, b->sizes, peer);  // a lost datagram is QUIC's to send again
    }
  } catch (const boost::system::system_error&) {
  }
}

class TurnUdpIo final : public quic::DatagramIo {
 public:
  explicit TurnUdpIo(std::shared_ptr<TurnUdp> s, std::shared_ptr<TurnUdp::Pumps> p, std::optional<SocketAddr> src)
      : socket_(std::move(s)), pumps_(std::move(p)), recv_source_(src) {}
  ~TurnUdpIo() override { close(); }

  quic::Address local_address() const override { return to_address(socket_->local()); }

  // A path straight on a UDP socket may be sent on from another thread; through a relay it may not.
  // Like send(), it sends to the path's peer, whatever address the connection knows.
  std::shared_ptr<quic::DatagramSender> thread_sender() override {
    if (!sender_ && pumps_->direct && pumps_->direct->raw().is_open())
      sender_ = quic::udp_thread_sender(pumps_->direct->raw().native_handle(), to_address(pumps_->peer));
    return sender_;
  }
  bool can_send_apart() const override { return pumps_->direct && pumps_->direct->raw().is_open(); }

  asio::awaitable<dorv::Result<void>> receive(quic::RecvBatch& batch) override {
    if (pumps_->reads) co_return co_await read_direct(batch);
    auto& in = *pumps_->incoming;
    if (take_queued(batch, kBatch)) co_return dorv::Result<void>();
    auto item = co_await in.recv();
    if (!item) co_return dorv::Error("turn closed", std::string(kIoError));
    add(batch, std::move(*item));
    // Let the readers queue what else has arrived, so that one pass of the endpoint takes (and
    // acknowledges, and hands its stream readers) a batch rather than a single datagram; it stops
    // as soon as a turn brings nothing.
    std::size_t n_in = 1;
    while (n_in < kBatch) {
      co_await asio::post(pumps_->ex, asio::use_awaitable);
      const std::size_t more = take_queued(batch, kBatch - n_in);
      if (more == 0) break;
      n_in += more;
    }
    co_return dorv::Result<void>();
  }

  asio::awaitable<void> send(const quic::Address&, std::span<const std::uint8_t> data,
                             std::span<const std::size_t> sizes) override {
    if (pumps_->direct) {
      if (!pumps_->stopped) co_await pumps_->direct->send_batch(pumps_->peer, data, sizes);
      co_return;
    }
    if (pumps_->stopped) co_return;  // once stopped the datagrams are dropped
    if (pumps_->relay_udp) {
      co_await pumps_->relay_udp->send_batch_to(data, sizes, pumps_->peer);
      co_return;
    }
    TurnUdp::Pumps::OutBatch b;
    b.data.assign(data.begin(), data.end());
    b.sizes.assign(sizes.begin(), sizes.end());
    (void)pumps_->outgoing->try_send(b);
    co_return;
  }

  void close() override {
    auto p = pumps_;
    asio::post(p->ex, [p] { p->stop(); });
  }

 private:
  asio::awaitable<dorv::Result<void>> read_direct(quic::RecvBatch& batch) {
    // Held across the wait: a stop lets the reads go (handing the socket back) meanwhile.
    auto p = pumps_;
    for (;;) {
      if (p->stopped || !p->reads) co_return dorv::Error("turn closed", std::string(kIoError));
      if (auto r = p->reads->read(batch); !r.ok()) co_return std::move(r).error();
      if (!batch.sizes.empty()) co_return dorv::Result<void>();
      if (!co_await p->reads->wait(p->stop_reads.slot()))
        co_return dorv::Error("turn closed", std::string(kIoError));
    }
  }

  // What is queued, up to `max`, into the batch; one lock for all of it.
  std::size_t take_queued(quic::RecvBatch& batch, std::size_t max) {
    queued_.clear();
    const std::size_t n = pumps_->incoming->try_recv_many(queued_, max);
    for (auto& item : queued_) add(batch, std::move(item));
    queued_.clear();
    return n;
  }

  // Appends by one copy of the whole payload: a range insert through the batch's allocator would
  // copy it byte by byte. A run of datagrams from one sender turns its address over once.
  void add(quic::RecvBatch& batch, Item item) {
    const std::size_t off = batch.data.size(), n = item.payload.size();
    if (batch.data.capacity() < off + n) batch.data.reserve(std::max(off + n, kBatch * kDatagramRoom));
    batch.data.resize(off + n);
    if (n) std::memcpy(batch.data.data() + off, item.payload.data(), n);
    batch.sizes.push_back(n);
    const SocketAddr& from = recv_source_ ? *recv_source_ : item.from;
    if (!last_from_ || *last_from_ != from) {
      last_from_ = from;
      last_address_ = to_address(from);
    }
    batch.from.push_back(last_address_);
    give_payload(std::move(item.payload));
  }
  std::shared_ptr<TurnUdp> socket_;
  std::shared_ptr<TurnUdp::Pumps> pumps_;
  std::optional<SocketAddr> recv_source_;
  std::optional<SocketAddr> last_from_;
  quic::Address last_address_;
  std::vector<Item> queued_;
  std::shared_ptr<quic::DatagramSender> sender_;
};

}  // namespace

std::shared_ptr<TurnUdp> turn_relay_path(const asio::any_io_executor& ex, std::shared_ptr<DatagramConn> conn,
                                         SocketAddr peer, std::optional<SocketAddr> recv_source) {
  std::shared_ptr<TurnUdp> s(new TurnUdp());
  auto local = conn->local_addr();
  SocketAddr addr = local.ok() ? *local : SocketAddr(asio::ip::address_v4::any(), 0);
  const bool want_v6 = recv_source ? recv_source->address().is_v6() : peer.address().is_v6();
  if (addr.address().is_v6() != want_v6) {
    addr = want_v6 ? SocketAddr(asio::ip::address_v6::any(), addr.port()) : SocketAddr(asio::ip::address_v4::any(), addr.port());
  }
  s->local_ = addr;
  s->peer_ = peer;
  s->recv_source_ = recv_source;
  s->pumps_ = std::make_shared<TurnUdp::Pumps>();
  s->pumps_->ex = ex;
  s->pumps_->peer = peer;
  s->pumps_->direct = conn->send_socket(peer);
  if (!s->pumps_->direct) {
    auto relay = std::dynamic_pointer_cast<RelayConn>(conn);
    if (relay && relay->sends_on_udp()) s->pumps_->relay_udp = std::move(relay);
  }
  if (!recv_source) s->pumps_->reads = conn->take_reads(ex);
  if (!s->pumps_->reads)
    asio::co_spawn(ex, turn_udp_reader(conn, s->pumps_),
                   asio::bind_cancellation_slot(s->pumps_->stop_reader.slot(), asio::detached));
  if (!s->pumps_->direct && !s->pumps_->relay_udp)
    asio::co_spawn(ex, turn_udp_writer(conn, peer, s->pumps_),
                   asio::bind_cancellation_slot(s->pumps_->stop_writer.slot(), asio::detached));
  return s;
}

TurnUdp::~TurnUdp() {
  auto p = pumps_;
  if (p) asio::post(p->ex, [p] { p->stop(); });
}

std::string TurnUdp::text() const { return "TurnUdp(" + addr_text(local_) + " -> " + addr_text(peer_) + ")"; }

std::unique_ptr<quic::DatagramIo> TurnUdp::as_datagram_io(std::shared_ptr<TurnUdp> socket) {
  auto pumps = socket->pumps_;
  auto src = socket->recv_source_;
  return std::make_unique<TurnUdpIo>(std::move(socket), std::move(pumps), src);
}

dorv::Result<std::shared_ptr<quic::QuicEndpoint>> quic_client_config(const asio::any_io_executor& ex,
                                                                     std::shared_ptr<DatagramConn> conn, SocketAddr peer,
                                                                     std::span<const std::uint8_t, 32> device_key,
                                                                     std::shared_ptr<const RawKeyIdentity> identity) {
  auto socket = turn_relay_path(ex, std::move(conn), peer, std::nullopt);
  return quic::quic_client_config(ex, TurnUdp::as_datagram_io(std::move(socket)), to_address(peer), device_key,
                                  std::move(identity));
}

}  // namespace dorv_turn
