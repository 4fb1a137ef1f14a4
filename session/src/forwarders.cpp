#include "dorv/session/forwarders.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <sstream>
#include <unordered_map>

#include "dorv/common/log.hpp"
#include "dorv/runtime/inbox.hpp"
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

struct Datagram {
  udp::endpoint from;
  std::vector<std::uint8_t> data;
  boost::system::error_code ec;  // set: the receive failed, no data
};

// Reads datagrams into one reused 65535-byte buffer and hands each on.
asio::awaitable<void> udp_receiver(std::shared_ptr<udp::socket> socket, dorv::rt::Inbox::Slot<Datagram> slot) {
  std::vector<std::uint8_t> buf(du::kMaxPayload);
  for (;;) {
    udp::endpoint from;
    auto [e, n] = co_await socket->async_receive_from(asio::buffer(buf), from, kAwait);
    Datagram out{from, {}, e};
    if (!e) out.data.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (!co_await slot.put(std::move(out)) || e == asio::error::operation_aborted) co_return;
  }
}

// A tick at once, then one every sweep period.
asio::awaitable<void> udp_ticks(dorv::rt::Inbox::Flag tick) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    tick.raise();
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
  // The receive loop and the 15-second sweep are taken in turn; the reply pumps of the flows live
  // as long as their flow or the forwarder.
  dorv::rt::Inbox inbox;
  auto datagrams = inbox.slot<Datagram>(1);
  auto tick = inbox.flag();
  inbox.add_source("udp listener: sweep", udp_ticks(tick));
  inbox.add_source("udp listener: receiver", udp_receiver(socket, datagrams));
  auto finish = [&]() {
    datagrams.close();
    socket->cancel(ec);
  };
  bool sweep_first = true;  // after a datagram the sweep goes first, after the sweep a datagram
  for (;;) {
    std::optional<Datagram> e;
    bool swept = sweep_first && tick.take();
    if (!swept) e = datagrams.take();
    if (!swept && !e) swept = tick.take();
    if (!swept && !e) {
      co_await inbox.wait();
      continue;
    }
    sweep_first = !swept;
    if (swept) {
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
    if (e->ec) {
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
      inbox.add_source("udp flow reply", udp_flow_reply(flow->receiver(), e->from, socket));
      const auto id = flow->id();
      it = table.emplace(key, FlowEntry{std::move(flow), id, {}}).first;
    }
    it->second.last_seen = std::chrono::steady_clock::now();
    if (!du::send_datagram(it->second.flow->tx(), it->second.id, e->data).ok()) break;
  }
  finish();
}

}  // namespace dorv_session
