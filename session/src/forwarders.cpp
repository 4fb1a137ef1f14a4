#include "dorv/session/forwarders.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sstream>
#include <unordered_map>

#include "dorv/common/log.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/tcp_stream.hpp"

namespace dorv_session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
namespace du = dorv_turn::udp;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

template <class E>
std::string endpoint_text(const E& e) {
  std::ostringstream s;
  s << e;
  return s.str();
}
}  // namespace

LocalForwarder spawn_local_forwarder(tcp::acceptor listener) {
  auto q = make_queue<LocalStreamPtr>(kLocalQueueCapacity);
  auto l = std::make_shared<tcp::acceptor>(std::move(listener));
  LocalForwarder f{q.rx, dorv::rt::spawn("local forwarder", serve_local_listener(l, q.tx))};
  return f;
}

asio::awaitable<void> serve_local_listener(std::shared_ptr<tcp::acceptor> listener, LocalStreamSender tx,
                                           dorv::rt::Clock& clock) {
  bool failing = false;
  for (;;) {
    if (tx.closed()) co_return;
    auto [ec, conn] = co_await listener->async_accept(kAwait);
    if (ec) {
      // A listener closed or cancelled at teardown has no error to report.
      if (ec == asio::error::operation_aborted || !listener->is_open()) co_return;
      if (!failing) DORV_LOG_WARN(kTarget, "accept error: {}", ec.message());
      failing = true;
      co_await clock.sleep_for(kAcceptRetryPause);
      continue;
    }
    failing = false;
    boost::system::error_code pec;
    auto peer = conn.remote_endpoint(pec);
    DORV_LOG_DEBUG(kTarget, "local connection from {}", endpoint_text(peer));
    if (!co_await tx.send(tcp_local_stream(std::move(conn)))) co_return;  // the session has ended
  }
}

asio::awaitable<void> udp_flow_reply(std::shared_ptr<du::PayloadQueue> flow, udp::endpoint client,
                                     std::shared_ptr<udp::socket> socket) {
  for (;;) {
    auto d = co_await flow->recv();
    if (!d) co_return;
    boost::system::error_code ec;
    socket->send_to(asio::buffer(*d), client, 0, ec);  // a send error leaves the flow as it is
  }
}

namespace {

struct FlowEntry {
  std::unique_ptr<du::UdpFlow> flow;
  std::uint16_t id = 0;
  std::chrono::steady_clock::time_point last_seen;
};

struct UdpEvent {
  enum class Kind { datagram, error, tick } kind;
  udp::endpoint from;
  std::vector<std::uint8_t> data;
  boost::system::error_code ec;
};

// Reads datagrams into one reused 65535-byte buffer and hands each on as an event.
asio::awaitable<void> udp_receiver(std::shared_ptr<udp::socket> socket, std::shared_ptr<dorv::rt::Channel<UdpEvent>> ev) {
  std::vector<std::uint8_t> buf(du::kMaxPayload);
  for (;;) {
    udp::endpoint from;
    auto [e, n] = co_await socket->async_receive_from(asio::buffer(buf), from, kAwait);
    UdpEvent out{e ? UdpEvent::Kind::error : UdpEvent::Kind::datagram, from, {}, e};
    if (!e) out.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (!co_await ev->send(std::move(out)) || e == asio::error::operation_aborted) co_return;
  }
}

asio::awaitable<void> udp_ticks(std::shared_ptr<dorv::rt::Channel<UdpEvent>> ev) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    UdpEvent tick{UdpEvent::Kind::tick, {}, {}, {}};
    if (!co_await ev->send(std::move(tick))) co_return;
    t.expires_after(kUdpSweep);
    auto [ec] = co_await t.async_wait(kAwait);
    if (ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> udp_flow_relay(std::shared_ptr<udp::socket> socket, LocalStreamSender tx) {
  auto channel = du::start_channel();
  // The sender stays with the forwarder: the session's local-streams queue ends only with it.
  auto face = std::move(channel.stream);
  if (!co_await tx.send(std::move(face))) co_return;
  boost::system::error_code ec;
  socket->set_option(asio::socket_base::send_buffer_size(kUdpSendBuffer), ec);
  std::unordered_map<std::string, FlowEntry> table;
  auto events = dorv::rt::Channel<UdpEvent>::bounded(1);
  auto ex = co_await asio::this_coro::executor;
  // The receive loop and the 15-second sweep feed one queue, so the two are taken in turn.
  asio::co_spawn(ex, udp_ticks(events), asio::detached);
  asio::co_spawn(ex, udp_receiver(socket, events), asio::detached);
  auto finish = [&]() {
    events->close();
    socket->cancel(ec);
  };
  for (;;) {
    auto e = co_await events->recv();
    if (!e) co_return;
    if (e->kind == UdpEvent::Kind::tick) {
      if (channel.tx.receiver_gone()) break;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = table.begin(); it != table.end();) {
        if (now - it->second.last_seen >= kUdpIdle) {
          it = table.erase(it);  // dropping the flow sends its close record
        } else {
          ++it;
        }
      }
      continue;
    }
    if (e->kind == UdpEvent::Kind::error) {
      if (e->ec == asio::error::operation_aborted) break;
      DORV_LOG_DEBUG(kTarget, "udp listener: {}", e->ec.message());
      continue;
    }
    const std::string key = endpoint_text(e->from);
    auto it = table.find(key);
    if (it == table.end()) {
      auto opened = du::open_flow(channel.flows, channel.tx);
      if (auto* err = std::get_if<du::UdpChannelError>(&opened)) {
        if (*err == du::UdpChannelError::Closed) break;
        DORV_LOG_DEBUG(kTarget, "udp listener: {}; dropping a datagram from {}", du::fmt_udp_error(*err), key);
        continue;
      }
      auto flow = std::make_unique<du::UdpFlow>(std::get<du::UdpFlow>(std::move(opened)));
      DORV_LOG_DEBUG(kTarget, "udp flow {} for {}", flow->id(), key);
      asio::co_spawn(ex, udp_flow_reply(flow->receiver(), e->from, socket), asio::detached);
      const auto id = flow->id();
      it = table.emplace(key, FlowEntry{std::move(flow), id, {}}).first;
    }
    it->second.last_seen = std::chrono::steady_clock::now();
    if (!du::send_datagram(it->second.flow->tx(), it->second.id, e->data).ok()) break;
  }
  finish();
}

}  // namespace dorv_session
