#include "dorv/turn/demux.hpp"

#include <array>

#include "dorv/turn/stun.hpp"

namespace dorv_turn::demux {

using boost::asio::awaitable;
using Queue = dorv::rt::Channel<Datagram>;

struct Shared {
  std::array<std::shared_ptr<Queue>, 2> queues{Queue::bounded(kQueueCapacity), Queue::bounded(kQueueCapacity)};
  std::array<std::atomic<bool>, 2> gone{};  // the side's ChannelConn has been dropped
  std::mutex mu;
  dorv::rt::Task<void> reader;
  bool reader_done = false;
};

Route route(std::span<const std::uint8_t> data, const SocketAddr& from, const SocketAddr& turn_server,
            const std::optional<SocketAddr>& waiter_source) {
  if (waiter_source && *waiter_source == from && stun::looks_like_stun(data)) return Route::Waiter;
  return from == turn_server ? Route::Turn : Route::Direct;
}

std::shared_ptr<ReplyChannel> WaiterSlot::register_waiter(const SocketAddr& source) {
  auto ch = ReplyChannel::bounded(1);
  std::unique_ptr<ReplySender> old;
  {
    std::lock_guard lk(mu_);
    old = std::move(sender_);
    sender_ = std::make_unique<ReplySender>(ch);
    source_ = source;
  }
  return ch;  // `old` goes here, outside the lock, closing its channel
}

std::optional<SocketAddr> WaiterSlot::source() const {
  std::lock_guard lk(mu_);
  return source_;
}

std::unique_ptr<ReplySender> WaiterSlot::take_if(const SocketAddr& from) {
  std::lock_guard lk(mu_);
  if (!source_ || *source_ != from) return nullptr;
  source_.reset();
  return std::move(sender_);
}

namespace {

awaitable<void> demux_reader(SocketAddr turn_server, std::shared_ptr<UdpSocket> socket,
                             std::shared_ptr<WaiterSlot> waiters, std::shared_ptr<Shared> shared) {
  struct CloseQueues {
    Shared& s;
    ~CloseQueues() {
      for (auto& q : s.queues) q->close();
    }
  } closer{*shared};
  std::vector<std::uint8_t> buf(kReadBuffer);
  for (;;) {
    if (shared->gone[0] && shared->gone[1]) co_return;
    auto r = co_await socket->recv_from(buf);
    if (!r) {
      if (is_transient_recv_error(r.error())) continue;
      co_return;
    }
    std::span<const std::uint8_t> data(buf.data(), r->size);
    Route where = route(data, r->from, turn_server, waiters->source());
    if (where == Route::Waiter) {
      if (auto sender = waiters->take_if(r->from)) {
        sender->send(std::vector<std::uint8_t>(data.begin(), data.end()));
        continue;
      }
      where = r->from == turn_server ? Route::Turn : Route::Direct;  // taken meanwhile
    }
    int side = where == Route::Turn ? 0 : 1;
    if (shared->gone[side]) continue;
    Datagram d{std::vector<std::uint8_t>(data.begin(), data.end()), r->from};
    shared->queues[side]->try_send(d);  // a full queue drops the datagram
  }
}

}  // namespace

ChannelConn::ChannelConn(std::shared_ptr<Shared> shared, int side, SocketAddr local, std::shared_ptr<UdpSocket> socket)
    : shared_(std::move(shared)), side_(side), local_(local), socket_(std::move(socket)) {}

ChannelConn::~ChannelConn() {
  shared_->gone[side_] = true;
  if (shared_->gone[1 - side_]) {
    std::lock_guard lk(shared_->mu);
    shared_->reader.abort();
  }
}

awaitable<dorv::Result<void>> ChannelConn::connect(SocketAddr) { co_return dorv::Ok{}; }

awaitable<dorv::Result<std::size_t>> ChannelConn::recv(std::span<std::uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::move(r).error();
  co_return r->size;
}

awaitable<dorv::Result<Received>> ChannelConn::recv_from(std::span<std::uint8_t> buf) {
  auto guard = co_await rx_lock_.lock();
  auto item = co_await shared_->queues[side_]->recv();
  if (!item) co_return io_error("demux closed", kConnClosed);
  std::size_t n = std::min(buf.size(), item->payload.size());
  std::copy_n(item->payload.begin(), n, buf.begin());
  co_return Received{n, item->from};
}

awaitable<dorv::Result<std::size_t>> ChannelConn::send(std::span<const std::uint8_t>) {
  co_return io_error("ChannelConn requires send_to");
}

awaitable<dorv::Result<std::size_t>> ChannelConn::send_to(std::span<const std::uint8_t> data, SocketAddr to) {
  co_return socket_->send_to(data, to);
}

awaitable<dorv::Result<void>> ChannelConn::close() { co_return dorv::Ok{}; }

Demux spawn_demux(std::shared_ptr<UdpSocket> socket, SocketAddr turn_server) {
  auto local = socket->local_addr();
  SocketAddr local_addr = local ? *local : SocketAddr(boost::asio::ip::address_v4::any(), 0);
  auto waiters = std::make_shared<WaiterSlot>();
  auto shared = std::make_shared<Shared>();
  // Spawned outside the lock: the reader may start running at once on this thread.
  auto reader = dorv::rt::spawn("demux reader", demux_reader(turn_server, socket, waiters, shared));
  {
    std::lock_guard lk(shared->mu);
    shared->reader = std::move(reader);
  }
  Demux d;
  d.socket = socket;
  d.waiters = waiters;
  d.turn_conn = std::make_shared<ChannelConn>(shared, 0, local_addr, socket);
  d.direct_conn = std::make_shared<ChannelConn>(shared, 1, local_addr, socket);
  return d;
}

}  // namespace dorv_turn::demux
