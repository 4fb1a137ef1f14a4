#include "dorv/session/socket_task.hpp"

#include <utility>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/runtime/inbox.hpp"

namespace dorv_session {

namespace rt = dorv::rt;
namespace pc = dorv_protocol::control;
using boost::asio::awaitable;

Queue<ControlMessage> make_control_queue() { return rt::make_unbounded_queue<ControlMessage>(); }

awaitable<SharedControlReceiver::Lease> SharedControlReceiver::lock() {
  auto guard = co_await mu_.lock();
  co_return Lease(std::move(guard), rx_);
}

awaitable<bool> wait_for_ack(std::string sid, std::shared_ptr<SharedControlReceiver> receiver, std::uint32_t seq) {
  auto lease = co_await receiver->lock();
  for (;;) {
    auto msg = co_await lease.recv();
    if (!msg) co_return false;
    const auto* ack = msg->get<ControlMessage::DpAck>();
    if (ack && ack->sid == sid && ack->seq == seq) co_return true;
  }
}

namespace {

class RelayControlSocket final : public ControlSocket {
 public:
  explicit RelayControlSocket(std::shared_ptr<RelaySocket> s) : s_(std::move(s)) {}
  awaitable<std::optional<WsMessage>> recv() override { return s_->recv(); }
  awaitable<dorv::Result<void>> send_binary(std::vector<std::uint8_t> data) override {
    return s_->send_binary(std::move(data));
  }
  awaitable<dorv::Result<void>> ping(std::string payload) override { return s_->ping(std::move(payload)); }
  awaitable<dorv::Result<void>> close(std::uint16_t code, std::chrono::milliseconds wait) override {
    return s_->close(code, wait);
  }
  void shutdown() override { s_->shutdown(); }

 private:
  std::shared_ptr<RelaySocket> s_;
};

// The loop's sources. Each fills its own slot of the loop's inbox; the loop looks at the slots in
// its fixed order, so a burst of one kind cannot starve the others of their place and the data
// plane's close always comes first.
using WsSlot = rt::Inbox::Slot<std::optional<WsMessage>>;  // nullopt: the connection ended
using OutSlot = rt::Inbox::Slot<ControlMessage>;

awaitable<void> feed_closed(std::shared_ptr<dorv_turn::DataPlane> dp, rt::Inbox::Flag closed) {
  co_await dorv_turn::wait_data_plane_closed(dp);
  closed.raise();
}

awaitable<void> feed_socket(std::shared_ptr<ControlSocket> socket, WsSlot ws) {
  for (;;) {
    auto msg = co_await socket->recv();
    const bool ended = !msg.has_value();
    if (!co_await ws.put(std::move(msg))) co_return;
    if (ended) co_return;
  }
}

// Ticks at start + n·period; ticks missed while the loop was busy are skipped, not made up.
awaitable<void> feed_ticks(rt::Clock* clock, rt::Inbox::Flag tick) {
  // The first tick is taken at once: the first Ping goes out one period after the start.
  auto next = clock->now() + kPingInterval;
  for (;;) {
    co_await clock->sleep_until(next);
    tick.raise();
    const auto now = clock->now();
    while (next <= now) next += kPingInterval;
  }
}

// The slot is unbounded, so this source never holds a message of its own that an abort could lose.
awaitable<void> feed_outgoing(std::shared_ptr<ControlChannel> outgoing, OutSlot out) {
  for (;;) {
    auto msg = co_await outgoing->recv();
    if (!msg) co_return;  // every sender is gone: this source is done
    (void)out.try_put(*msg);
  }
}

void forward_incoming(const WsMessage& msg, const ControlSender& incoming) {
  if (!incoming || msg.kind != WsMessage::Kind::binary) return;
  auto frame = pc::decode_frame(msg.data);
  if (!frame.ok() || frame->kind.tag() != pc::FrameKind::Tag::Control) return;
  auto decoded = pc::decode_message(frame->payload);
  if (!decoded.ok()) return;
  // Fails only when the session dropped its receiver: the message is dropped then.
  (void)incoming.try_send(*decoded);
}

awaitable<bool> send_control(ControlSocket& socket, const ControlMessage& msg) {
  auto sent = co_await socket.send_binary(pc::encode_message(msg));
  co_return sent.ok();
}

}  // namespace

std::shared_ptr<ControlSocket> control_socket(std::shared_ptr<RelaySocket> socket) {
  return std::make_shared<RelayControlSocket>(std::move(socket));
}

awaitable<void> relay_socket_task(SocketTaskInputs in) {
  auto socket = std::move(in.socket);
  auto dp = std::move(in.data_plane);
  rt::Clock* clock = in.clock ? in.clock : &rt::system_clock();
  rt::Inbox inbox;
  auto closed = inbox.flag();
  auto ws = inbox.slot<std::optional<WsMessage>>(1);  // one message read ahead at most
  auto out = inbox.slot<ControlMessage>(rt::Inbox::kUnbounded);
  auto tick = inbox.flag();
  inbox.add_source("relay socket: closed", feed_closed(dp, closed));
  inbox.add_source("relay socket: reader", feed_socket(socket, ws));
  inbox.add_source("relay socket: ping", feed_ticks(clock, tick));
  if (in.outgoing) inbox.add_source("relay socket: outgoing", feed_outgoing(in.outgoing, out));

  bool orderly = false;
  for (;;) {
    if (closed.take() || dp->closing.load()) {
      orderly = true;
      break;
    }
    if (auto msg = ws.take()) {
      if (!*msg) break;  // the relay ended the connection
      forward_incoming(**msg, in.incoming);
      continue;
    }
    if (tick.take()) {
      if (!(co_await socket->ping(std::string(kPingPayload))).ok()) break;
      continue;
    }
    if (auto msg = out.take()) {
      if (!co_await send_control(*socket, *msg)) break;
      continue;
    }
    co_await inbox.wait();
  }

  if (orderly) {
    // Whatever the session queued before the close goes out first, in order, without waiting for
    // more. The outgoing source may still move messages meanwhile: it takes the oldest from the
    // session's queue into the slot, and never holds one across a wait, so the slot first and then
    // the queue is still the order they were sent in.
    bool sending = true;
    while (sending) {
      auto msg = out.take();
      if (!msg && in.outgoing) msg = in.outgoing->try_recv();
      if (!msg) break;
      sending = co_await send_control(*socket, *msg);
    }
    // The reader goes on reading meanwhile; the socket discards what arrives until the relay's
    // Close, the end of the connection, or the wait.
    if (sending) (void)co_await socket->close(1000, kCloseAnswerWait);
  }

  // End: release the connection and every source, then wake everyone waiting on the data plane.
  socket->shutdown();
  ws.close();
  co_await inbox.stop();
  in.incoming.reset();
  in.outgoing.reset();
  socket.reset();
  dorv_turn::signal_lost(*dp);
}

}  // namespace dorv_session
