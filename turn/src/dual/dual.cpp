/*
 * Adds an IPv6 socket beside an existing direct path and presents the two as one connection.
 * gather_dual binds the socket and asks a STUN server for its outside address, then
 * attach_ipv6_side joins it to the gathered state. If the existing path is a demux channel, IPv6
 * datagrams are fed into that channel's queue; otherwise two readers fill a queue shared with
 * DualConn. Sends are split by the destination's address family. The STUN exchange has to end
 * before a reader starts, because it reads the socket directly and discards datagrams that don't
 * match.
 */
#include "dorv/turn/dual.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sodium.h>

#include <atomic>

#include "dorv/common/log.hpp"
#include "dorv/turn/addr_cache.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/stun.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
using asio::awaitable;

// ---- SocketConn

awaitable<dorv::Result<void>> SocketConn::connect(SocketAddr) { co_return dorv::Ok{}; }

awaitable<dorv::Result<std::size_t>> SocketConn::recv(std::span<std::uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::move(r).error();
  co_return r->size;
}

awaitable<dorv::Result<Received>> SocketConn::recv_from(std::span<std::uint8_t> buf) {
  // Held across the wait, so concurrent receives on this connection take turns.
  auto guard = co_await rx_lock_.lock();
  co_return co_await socket_->recv_from(buf);
}

awaitable<dorv::Result<std::size_t>> SocketConn::send(std::span<const std::uint8_t>) {
  co_return io_error("UDP socket requires send_to");
}

awaitable<dorv::Result<std::size_t>> SocketConn::send_to(std::span<const std::uint8_t> data, SocketAddr to) {
  co_return socket_->send_to(data, to);
}

// Leaves the socket open, since others share it. DualConn stops the reader on it by aborting the
// task.
awaitable<dorv::Result<void>> SocketConn::close() { co_return dorv::Ok{}; }

namespace dual {

awaitable<dorv::Result<std::shared_ptr<UdpSocket>>> bind_udp6_any() {
  asio::ip::udp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  // Has to be set before the bind. It keeps IPv4 traffic, which would show up as mapped addresses,
  // off this socket.
  if (!ec) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.non_blocking(true, ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
  if (ec) co_return io_error(ec, "bind [::]:0");  // the socket closes with `s`
  auto shared = std::make_shared<UdpSocket>(std::move(s));
  winsock::disable_udp_connreset(*shared);
  co_return shared;
}

namespace {
awaitable<void> sleep_for(std::chrono::nanoseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Receives until a matching reply: the server's, decodable, with the request's transaction id.
awaitable<dorv::Result<SocketAddr>> await_reply(UdpSocket& socket, SocketAddr server, stun::TxId txid,
                                                std::vector<std::uint8_t>& buf) {
  // Has no time limit of its own; stun_binding ends it by cancelling. Stray datagrams are skipped,
  // but a receive error or an unusable matching reply ends the wait.
  for (;;) {
    auto r = co_await socket.recv_from(buf);
    if (!r) co_return std::move(r).error();
    if (r->from != server) continue;
    auto msg = stun::decode(std::span<const std::uint8_t>(buf.data(), r->size));
    if (!msg || msg->txid != txid) continue;
    const auto* xm = msg->find(stun::attr::XorMappedAddress);
    if (!xm) co_return dorv::Error("STUN binding reply from " + format_socket_addr(server) + " has no XOR-MAPPED-ADDRESS");
    auto a = stun::xor_addr(*xm, txid);
    if (!a) co_return std::move(a).error();
    co_return to_socket_addr(*a);
  }
}

// The request once more after a third of the budget, then nothing until the budget is spent.
awaitable<void> resend(UdpSocket& socket, SocketAddr server, const std::vector<std::uint8_t>& req,
                       std::chrono::milliseconds budget) {
  // With a budget of 300 ms the second request leaves at 100 ms and this coroutine would end at
  // 400 ms, after the 300 ms timer in stun_binding.
  co_await sleep_for(budget / 3);
  (void)socket.send_to(req, server);
  // Returning right after the second send would win the race in stun_binding and cancel
  // await_reply before an answer could come.
  co_await sleep_for(budget);
}
}  // namespace

awaitable<dorv::Result<SocketAddr>> stun_binding(UdpSocket& socket, SocketAddr server, std::chrono::milliseconds budget) {
  using namespace asio::experimental::awaitable_operators;
  stun::TxId txid;
  // A fresh random id lets await_reply tell this answer from a late reply to an earlier request.
  randombytes_buf(txid.data(), txid.size());
  auto req = stun::Builder(stun::Method::Binding, stun::Class::Request, txid).finish();
  std::vector<std::uint8_t> buf(1500);
  auto timed_out = dorv::Error("STUN binding to " + format_socket_addr(server) + " timed out");
  auto exchange = [&]() -> awaitable<dorv::Result<SocketAddr>> {
    DORV_CO_TRY(socket.send_to(req, server));
    // Index 0 is await_reply's result, be it an address or an error. Both branches have finished
    // by the time this resumes, so their references to the locals here stay valid.
    auto r = co_await (await_reply(socket, server, txid, buf) || resend(socket, server, req, budget));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return timed_out;
  };
  // Bounds the whole exchange, the first send included.
  auto r = co_await (exchange() || sleep_for(budget));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return timed_out;
}

// Without a local IPv6 address, a bound socket or a known port there is no side to return. A
// failed lookup or STUN exchange costs only the reflexive address.
awaitable<std::optional<Ipv6Side>> gather_dual(std::string turn_server_text) {
  auto addrs = local_ipv6_addrs();
  if (addrs.empty()) co_return std::nullopt;
  auto socket = co_await bind_udp6_any();
  if (!socket) co_return std::nullopt;
  auto local = (*socket)->local_addr();
  if (!local) co_return std::nullopt;
  Ipv6Side side;
  side.socket = *socket;
  bool any_global = std::any_of(addrs.begin(), addrs.end(), [](const IpAddr& ip) { return is_global_v6(ip); });
  if (any_global) {
    auto& cache = resolved_addr_cache();
    auto key = ResolvedAddrCache::key(turn_server_text, true);
    auto server = cache.lookup(key);
    if (!server) {
      auto resolved = co_await resolve_turn_host(turn_server_text, GatherMode::V6);
      if (resolved) {
        // Only a successful lookup is stored, so a failed one is tried again at the next gather.
        cache.store(key, *resolved);
        server = *resolved;
      }
    }
    if (server) {
      auto r = co_await stun_binding(*side.socket, *server, kStunBudget);
      if (r)
        side.reflexive = *r;
      else
        DORV_LOG_DEBUG("dorv_turn", "IPv6 STUN binding failed: {}", r.error().message());
    }
  }
  // The socket is bound to the wildcard address, so every host address pairs with the same port:
  // two addresses give two entries.
  for (const auto& ip : addrs) side.host_addrs.emplace_back(ip, local->port());
  co_return side;
}

// The most one reader takes per wake.
constexpr std::size_t kBurst = 64;

// If a burst holds 64 datagrams and the queue takes 40 at once, items 40 to 63 are sent one at a
// time, each waiting for room. Transient receive errors are ignored; others end the reader.
awaitable<void> dual_reader(std::shared_ptr<DatagramConn> conn, std::shared_ptr<Queue> queue) {
  // A burst per wake, moved on whole.
  std::vector<Datagram> burst;
  burst.reserve(kBurst);
  for (;;) {
    burst.clear();
    auto r = co_await conn->recv_batch(burst, kBurst);
    if (!r) {
      if (is_transient_recv_error(r.error())) continue;
      co_return;
    }
    // Waits for room for what does not fit at once; ends when nobody reads.
    for (std::size_t i = queue->try_send_many(burst); i < burst.size(); ++i)
      if (!co_await queue->send(std::move(burst[i]))) co_return;
  }
}

namespace {
// The queue closes once both readers have ended, so a receive after that fails instead of waiting.
awaitable<void> reader_then_close(std::shared_ptr<DatagramConn> conn, std::shared_ptr<Queue> queue,
                                  std::shared_ptr<std::atomic<int>> left) {
  co_await dual_reader(std::move(conn), queue);
  // fetch_sub returns the count before the decrement: the first reader to end sees 2, the second
  // sees 1 and closes the queue. That is why the queue is copied, not moved, into dual_reader.
  if (left->fetch_sub(1) == 1) queue->close();
}

// The IPv6 socket's datagrams into the demultiplexer's direct queue, a burst per wake.
awaitable<void> feed_reader(std::shared_ptr<DatagramConn> conn, std::weak_ptr<demux::ChannelConn> into) {
  std::vector<Datagram> burst;
  burst.reserve(kBurst);
  for (;;) {
    burst.clear();
    auto r = co_await conn->recv_batch(burst, kBurst);
    if (!r) {
      if (is_transient_recv_error(r.error())) continue;
      co_return;
    }
    // Locked anew for each burst. The weak pointer lets the channel be destroyed while this task
    // waits on the socket, and the strong one keeps it alive while it is being fed.
    auto target = into.lock();
    if (!target) co_return;
    for (auto& d : burst)
      if (!co_await target->feed(std::move(d))) co_return;
  }
}
}  // namespace

// Without a side the state comes back unchanged. Otherwise the direct connection is replaced by
// one of three forms, depending on what was there, and the IPv6 addresses are appended to the
// list.
GatherResult attach_ipv6_side(GatherResult state, std::optional<Ipv6Side> side) {
  if (!side) return state;
  state.sockets.push_back(side->socket);
  auto v6conn = std::make_shared<SocketConn>(side->socket);
  // The demultiplexer already has a queue and a reader, so only an IPv6 reader is needed and the
  // channel can still hand out its direct reads.
  if (auto channel = std::dynamic_pointer_cast<demux::ChannelConn>(state.direct_conn)) {
    auto r6 = dorv::rt::spawn("dual reader v6", feed_reader(v6conn, channel));
    state.direct_conn = std::make_shared<DualConn>(std::move(channel), v6conn, std::move(r6));
  } else if (state.direct_conn) {
    auto queue = Queue::bounded(kQueueCapacity);
    auto left = std::make_shared<std::atomic<int>>(2);
    auto r4 = dorv::rt::spawn("dual reader v4", reader_then_close(state.direct_conn, queue, left));
    auto r6 = dorv::rt::spawn("dual reader v6", reader_then_close(v6conn, queue, left));
    state.direct_conn = std::make_shared<DualConn>(state.direct_conn, v6conn, queue, std::move(r4), std::move(r6));
  } else {
    // With no IPv4 path there is nothing to join, so the IPv6 socket serves alone.
    state.direct_conn = v6conn;
  }
  state.direct_addrs.insert(state.direct_addrs.end(), side->host_addrs.begin(), side->host_addrs.end());
  if (side->reflexive) {
    // Without address translation the reflexive address can equal a host address, and is then not
    // listed twice. srflx6 records it either way.
    if (std::find(state.direct_addrs.begin(), state.direct_addrs.end(), *side->reflexive) == state.direct_addrs.end())
      state.direct_addrs.push_back(*side->reflexive);
    state.srflx6 = side->reflexive;
  }
  std::string direct;
  for (const auto& a : state.direct_addrs) direct += (direct.empty() ? "" : ", ") + format_socket_addr(a);
  dorv::log::event(dorv::log::Level::debug, "dorv_turn", "gather: IPv6 direct side attached", {{"direct", "[" + direct + "]"}});
  return state;
}

}  // namespace dual

// ---- DualConn

DualConn::DualConn(std::shared_ptr<DatagramConn> ipv4, std::shared_ptr<DatagramConn> ipv6, std::shared_ptr<dual::Queue> rx,
                   dorv::rt::Task<void> r4, dorv::rt::Task<void> r6)
    : ipv4_(std::move(ipv4)), ipv6_(std::move(ipv6)), readers_{std::move(r4), std::move(r6)}, rx_(std::move(rx)) {}

// Leaves rx_ null, which the other methods take as the sign to receive through ipv4_, where the
// IPv6 datagrams arrive too.
DualConn::DualConn(std::shared_ptr<demux::ChannelConn> ipv4, std::shared_ptr<DatagramConn> ipv6, dorv::rt::Task<void> r6)
    : ipv4_(std::move(ipv4)), ipv6_(std::move(ipv6)), readers_{dorv::rt::Task<void>(), std::move(r6)} {}

DualConn::~DualConn() {
  for (auto& r : readers_) r.abort();
  if (rx_) rx_->close();
}

awaitable<dorv::Result<void>> DualConn::connect(SocketAddr) { co_return dorv::Ok{}; }

awaitable<dorv::Result<std::size_t>> DualConn::recv(std::span<std::uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::move(r).error();
  co_return r->size;
}

awaitable<dorv::Result<Received>> DualConn::recv_from(std::span<std::uint8_t> buf) {
  if (!rx_) co_return co_await ipv4_->recv_from(buf);
  auto guard = co_await rx_lock_.lock();
  auto item = co_await rx_->recv();
  if (!item) co_return io_error("dual conn closed", kConnClosed);
  // A datagram larger than the buffer is cut: 1400 bytes into a buffer of 1200 returns 1200, and
  // the rest is lost.
  std::size_t n = std::min(buf.size(), item->payload.size());
  std::copy_n(item->payload.begin(), n, buf.begin());
  co_return Received{n, item->from};
}

awaitable<dorv::Result<void>> DualConn::recv_batch(std::vector<Datagram>& out, std::size_t max) {
  if (!rx_) co_return co_await ipv4_->recv_batch(out, max);
  // Returns before the wait below, which would otherwise take a datagram the caller left no room
  // for.
  if (max == 0) co_return dorv::Ok{};
  auto guard = co_await rx_lock_.lock();
  auto item = co_await rx_->recv();
  if (!item) co_return io_error("dual conn closed", kConnClosed);
  out.push_back(std::move(*item));
  // Only the first datagram is waited for. With max at 64, up to 63 more are taken if already
  // queued.
  if (max > 1) rx_->try_recv_many(out, max - 1);
  co_return dorv::Ok{};
}

std::unique_ptr<demux::DirectReads> DualConn::take_reads(const boost::asio::any_io_executor& ex) {
  // With a joined queue the reads belong to the two reader tasks and can't be handed out.
  return rx_ ? nullptr : ipv4_->take_reads(ex);
}

std::shared_ptr<UdpSocket> DualConn::send_socket(const SocketAddr& to) const {
  // An IPv4-mapped IPv6 address counts as IPv6 here, as it does in send_to.
  return to.address().is_v4() ? ipv4_->send_socket(to) : ipv6_->send_socket(to);
}

awaitable<dorv::Result<std::size_t>> DualConn::send(std::span<const std::uint8_t>) {
  co_return io_error("DualConn requires send_to");
}

awaitable<dorv::Result<std::size_t>> DualConn::send_to(std::span<const std::uint8_t> data, SocketAddr to) {
  if (to.address().is_v4()) co_return co_await ipv4_->send_to(data, to);
  co_return co_await ipv6_->send_to(data, to);
}

awaitable<dorv::Result<void>> DualConn::close() {
  // A receive waiting on the joined queue ends at once; the readers feeding it stop.
  for (auto& r : readers_) r.abort();
  if (rx_) rx_->close();
  (void)co_await ipv4_->close();
  // The caller gets the IPv6 result only. In the demux form, closing ipv4_ just before is what
  // ends a waiting receive.
  co_return co_await ipv6_->close();
}

}  // namespace dorv_turn
