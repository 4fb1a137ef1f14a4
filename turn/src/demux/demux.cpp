#include "dorv/turn/demux.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <cstring>

#include "dorv/platform/udp_batch.hpp"

#include "dorv/turn/quic.hpp"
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
  SocketAddr turn_server;
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<WaiterSlot> waiters;
  // Set by the reader as it starts (under `mu`); the reads can be taken only on this executor.
  std::optional<boost::asio::any_io_executor> reader_ex;
  // On the reader's executor only: the direct side's consumer reads the socket, the reader waits
  // on `handback` until it lets go.
  bool reads_taken = false;
  std::atomic<bool> reads_out{false};  // the same, for `feed` on any thread
  std::optional<boost::asio::steady_timer> handback;
  // Ends the consumer's wait for the socket when the direct side closes or is fed a datagram.
  boost::asio::cancellation_signal wake;
  void wake_reads(const std::shared_ptr<Shared>& self) {
    std::optional<boost::asio::any_io_executor> ex;
    {
      std::lock_guard lk(mu);
      ex = reader_ex;
    }
    if (ex) boost::asio::post(*ex, [self] { self->wake.emit(boost::asio::cancellation_type::terminal); });
  }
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
    armed_.store(true, std::memory_order_release);
  }
  return ch;  // `old` goes here, outside the lock, closing its channel
}

std::optional<SocketAddr> WaiterSlot::source() const {
  if (!armed_.load(std::memory_order_acquire)) return std::nullopt;  // no lock per datagram without a waiter
  std::lock_guard lk(mu_);
  return source_;
}

std::unique_ptr<ReplySender> WaiterSlot::take_if(const SocketAddr& from) {
  std::lock_guard lk(mu_);
  if (!source_ || *source_ != from) return nullptr;
  source_.reset();
  armed_.store(false, std::memory_order_release);
  return std::move(sender_);
}

namespace {

using quic::kCoalescedRead;
constexpr int kSocketBuffer = 4 << 20;

// Datagrams sorted to the two sides during one read, queued a side at a time under one lock.
struct Sorted {
  std::array<std::vector<Datagram>, 2> side;
};

void sort_one(std::span<const std::uint8_t> data, const SocketAddr& from, const SocketAddr& turn_server,
              WaiterSlot& waiters, Shared& shared, Sorted& sorted) {
  Route where = route(data, from, turn_server, waiters.source());
  if (where == Route::Waiter) {
    if (auto sender = waiters.take_if(from)) {
      sender->send(std::vector<std::uint8_t>(data.begin(), data.end()));
      return;
    }
    where = from == turn_server ? Route::Turn : Route::Direct;  // taken meanwhile
  }
  int side = where == Route::Turn ? 0 : 1;
  if (shared.gone[side]) return;
  sorted.side[static_cast<std::size_t>(side)].push_back(Datagram{take_payload(data), from});
}

void queue_sorted(Shared& shared, Sorted& sorted) {
  for (std::size_t side = 0; side < 2; ++side) {
    auto& run = sorted.side[side];
    if (run.empty()) continue;
    // A full queue drops what does not fit.
    for (std::size_t i = shared.queues[side]->try_send_many(run); i < run.size(); ++i)
      give_payload(std::move(run[i].payload));
    run.clear();
  }
}

awaitable<void> demux_reader(SocketAddr turn_server, std::shared_ptr<UdpSocket> socket,
                             std::shared_ptr<WaiterSlot> waiters, std::shared_ptr<Shared> shared) {
  struct CloseQueues {
    Shared& s;
    ~CloseQueues() {
      for (auto& q : s.queues) q->close();
    }
  } closer{*shared};
  // One read takes a datagram, or a run of them the kernel coalesced (GRO); the reader drains the
  // socket until it would block and only then waits, so a burst costs a few system calls, not one
  // per datagram.
  auto& sock = socket->raw();
  const int fd = sock.native_handle();
  {
    auto ex = co_await boost::asio::this_coro::executor;
    std::lock_guard lk(shared->mu);
    shared->reader_ex = ex;
    shared->handback.emplace(ex);
  }
  std::vector<std::uint8_t> buf(kCoalescedRead);
  Sorted sorted;
  for (;;) {
    if (shared->gone[0] && shared->gone[1]) co_return;
    if (!sock.is_open()) co_return;
    if (shared->reads_taken) {
      shared->handback->expires_at(boost::asio::steady_timer::time_point::max());
      (void)co_await shared->handback->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      continue;
    }
    std::size_t seg = 0;
    sockaddr_storage from_ss{};
    socklen_t from_len = 0;
    auto r = dorv::platform::udp_receive_segments(fd, buf, &seg, &from_ss, &from_len);
    if (r.error == EAGAIN || r.error == EWOULDBLOCK) {
      auto [ec] = co_await sock.async_wait(boost::asio::socket_base::wait_read,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      continue;
    }
    if (r.error) {
      if (r.error == ECONNREFUSED || r.error == ECONNRESET) continue;  // an earlier send met a closed port
      co_return;
    }
    if (from_len == 0 || from_len > sizeof from_ss) continue;
    SocketAddr from;
    if (from_len > from.capacity()) continue;
    std::memcpy(from.data(), &from_ss, from_len);
    from.resize(from_len);
    const std::size_t total = std::min(static_cast<std::size_t>(r.value), buf.size());
    if (seg == 0 || seg > total) seg = total;  // a single datagram (perhaps empty)
    for (std::size_t off = 0;;) {
      // Each coalesced segment is a datagram of its own, classified and cut like a single one.
      const std::size_t n = std::min(seg, total - off);
      std::span<const std::uint8_t> data(buf.data() + off, std::min(n, kReadBuffer));
      sort_one(data, from, turn_server, *waiters, *shared, sorted);
      off += n;
      if (n == 0 || off >= total) break;
    }
    queue_sorted(*shared, sorted);
  }
}

// Sorts the `total` bytes just read to the end of `batch.data` at `at` (segments of `seg`, from
// `from`): the direct side's stay where they are, the rest go where the reader sends them and are
// cut out.
void sort_into_batch(quic::RecvBatch& batch, std::size_t at, std::size_t total, std::size_t seg,
                     const SocketAddr& from, const quic::Address& addr, Shared& shared) {
  const bool maybe_other = from == shared.turn_server || shared.waiters->source().has_value();
  std::size_t kept = at;
  Sorted others;
  // An empty datagram is one too (kept, as the reader keeps it).
  for (std::size_t off = at;;) {
    const std::size_t n = std::min(seg, at + total - off);
    std::span<const std::uint8_t> data(batch.data.data() + off, n);
    bool direct = true;
    if (maybe_other) {
      // Cut to the most a queued datagram holds, as the reader cuts it.
      auto head = data.first(std::min(n, kReadBuffer));
      direct = route(head, from, shared.turn_server, shared.waiters->source()) == Route::Direct;
      if (!direct) sort_one(head, from, shared.turn_server, *shared.waiters, shared, others);
      // A waiter taken meanwhile sends the datagram to the direct side after all.
      if (!others.side[1].empty()) {
        give_payload(std::move(others.side[1].back().payload));
        others.side[1].clear();
        direct = true;
      }
    }
    if (direct && !shared.gone[1]) {
      if (kept != off) std::memmove(batch.data.data() + kept, data.data(), n);
      kept += n;
      batch.sizes.push_back(n);
      batch.from.push_back(addr);
    }
    off += n;
    if (n == 0 || off >= at + total) break;
  }
  queue_sorted(shared, others);
  batch.data.resize(kept);
}

}  // namespace

DirectReads::DirectReads(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  shared_->reads_taken = true;
  shared_->reads_out = true;
}

DirectReads::~DirectReads() {
  shared_->reads_taken = false;
  shared_->reads_out = false;
  if (shared_->handback) shared_->handback->cancel();
}

dorv::Result<void> DirectReads::read(quic::RecvBatch& batch) {
  auto& q = *shared_->queues[1];
  if (shared_->gone[1]) return io_error("demux side closed", kConnClosed);
  // What the reader queued before the reads were taken comes first, in order.
  std::vector<Datagram> queued;
  if (q.try_recv_many(queued, kQueueCapacity) > 0) {
    for (auto& d : queued) {
      const std::size_t at = batch.data.size(), n = d.payload.size();
      batch.data.resize(at + n);
      if (n) std::memcpy(batch.data.data() + at, d.payload.data(), n);
      batch.sizes.push_back(n);
      batch.from.push_back(quic::Address::from(d.from.data(), static_cast<socklen_t>(d.from.size())));
      give_payload(std::move(d.payload));
    }
  }
  auto& sock = shared_->socket->raw();
  if (!sock.is_open()) return io_error("demux socket closed", kConnClosed);
  const int fd = sock.native_handle();
  // As the endpoint's own UDP path reads: each read straight into the batch, until the batch holds
  // what the endpoint asked for (its acknowledgements leave sooner than after a whole burst).
  const int err = quic::read_coalesced(fd, batch, [&](std::size_t at, std::size_t total, std::size_t seg,
                                                      const sockaddr_storage& from_ss, socklen_t from_len) {
    SocketAddr from;
    if (from_len == 0 || from_len > sizeof from_ss || from_len > from.capacity()) {
      batch.data.resize(at);
      return;
    }
    std::memcpy(from.data(), &from_ss, from_len);
    from.resize(from_len);
    const auto addr = quic::Address::from(reinterpret_cast<const sockaddr*>(&from_ss), from_len);
    sort_into_batch(batch, at, total, seg, from, addr, *shared_);
  });
  if (err) return dorv::os_error(err).context("receiving on the shared UDP socket");
  return dorv::Ok{};
}

boost::asio::awaitable<bool> DirectReads::wait(boost::asio::cancellation_slot stop) {
  // Only this copy after the wait: the reads may be let go while it lasts.
  auto shared = shared_;
  auto& sock = shared->socket->raw();
  if (shared->gone[1] || !sock.is_open()) co_return false;
  // Either signal ends the wait: the consumer's own stop, or the side's close or feed.
  auto either = std::make_shared<boost::asio::cancellation_signal>();
  stop.assign([either](boost::asio::cancellation_type t) { either->emit(t); });
  shared->wake.slot().assign([either](boost::asio::cancellation_type t) { either->emit(t); });
  (void)co_await sock.async_wait(
      boost::asio::socket_base::wait_read,
      boost::asio::bind_cancellation_slot(either->slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (stop.is_connected()) stop.clear();
  shared->wake.slot().clear();
  // The consumer checks its own stop; a fed datagram waits in the queue.
  co_return !shared->gone[1] && sock.is_open();
}

ChannelConn::ChannelConn(std::shared_ptr<Shared> shared, int side, SocketAddr local, std::shared_ptr<UdpSocket> socket)
    : shared_(std::move(shared)), side_(side), local_(local), socket_(std::move(socket)) {}

ChannelConn::~ChannelConn() { shut(); }

void ChannelConn::shut() {
  if (shared_->gone[side_].exchange(true)) return;
  // Closing the queue wakes a receive waiting on it; what was queued is dropped, so a closed side
  // gives nothing more. The reader sorts nothing here from now on.
  auto& q = *shared_->queues[side_];
  q.close();
  std::vector<Datagram> left;
  while (q.try_recv_many(left, kQueueCapacity) > 0) {
    for (auto& d : left) give_payload(std::move(d.payload));
    left.clear();
  }
  // A consumer that took the reads may be waiting on the socket: it ends there, on its thread.
  if (side_ == 1 && shared_->reads_out) shared_->wake_reads(shared_);
  if (shared_->gone[1 - side_]) {
    std::lock_guard lk(shared_->mu);
    shared_->reader.abort();
  }
}

std::unique_ptr<DirectReads> ChannelConn::take_reads(const boost::asio::any_io_executor& ex) {
  if (side_ != 1 || shared_->gone[1]) return nullptr;
  {
    std::lock_guard lk(shared_->mu);
    if (!shared_->reader_ex || *shared_->reader_ex != ex || shared_->reader_done) return nullptr;
  }
  // From here on only the reader's thread touches the flag: this is it.
  if (shared_->reads_taken) return nullptr;
  return std::make_unique<DirectReads>(shared_);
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

awaitable<dorv::Result<void>> ChannelConn::recv_batch(std::vector<Datagram>& out, std::size_t max) {
  auto guard = co_await rx_lock_.lock();
  auto& q = *shared_->queues[side_];
  auto item = co_await q.recv();
  if (!item) co_return io_error("demux closed", kConnClosed);
  out.push_back(std::move(*item));
  if (max > 1) q.try_recv_many(out, max - 1);
  co_return dorv::Ok{};
}

awaitable<bool> ChannelConn::feed(Datagram d) {
  auto& q = *shared_->queues[side_];
  bool queued = q.try_send(d) || co_await q.send(std::move(d));
  if (queued && shared_->reads_out) shared_->wake_reads(shared_);
  co_return queued;
}

awaitable<dorv::Result<std::size_t>> ChannelConn::send(std::span<const std::uint8_t>) {
  co_return io_error("ChannelConn requires send_to");
}

awaitable<dorv::Result<std::size_t>> ChannelConn::send_to(std::span<const std::uint8_t> data, SocketAddr to) {
  if (shared_->gone[side_]) co_return io_error("demux side closed", kConnClosed);
  co_return socket_->send_to(data, to);
}

awaitable<dorv::Result<void>> ChannelConn::close() {
  shut();
  co_return dorv::Ok{};
}

Demux spawn_demux(std::shared_ptr<UdpSocket> socket, SocketAddr turn_server) {
  auto local = socket->local_addr();
  SocketAddr local_addr = local ? *local : SocketAddr(boost::asio::ip::address_v4::any(), 0);
  boost::system::error_code ec;
  socket->raw().non_blocking(true, ec);
  // Room for a burst at full speed both ways (QUIC sends batches of dozens of datagrams at once);
  // the kernel caps it at its own limit.
  socket->raw().set_option(boost::asio::socket_base::receive_buffer_size(kSocketBuffer), ec);
  socket->raw().set_option(boost::asio::socket_base::send_buffer_size(kSocketBuffer), ec);
  (void)dorv::platform::udp_enable_gro(socket->raw().native_handle());
  auto waiters = std::make_shared<WaiterSlot>();
  auto shared = std::make_shared<Shared>();
  shared->turn_server = turn_server;
  shared->socket = socket;
  shared->waiters = waiters;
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
