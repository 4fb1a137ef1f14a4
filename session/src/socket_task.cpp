#include "dorv/session/socket_task.hpp"

#include <atomic>
#include <utility>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/runtime/task.hpp"

namespace dorv_session {

namespace rt = dorv::rt;
namespace pc = dorv_protocol::control;
using boost::asio::awaitable;

Queue<ControlMessage> make_control_queue() {
  auto ch = ControlChannel::unbounded();
  return Queue<ControlMessage>{ch, ControlSender(ch)};
}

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

// What the event sources hand to the loop. Each source fills its own slot and rings the bell; the
// loop looks at the slots in its fixed order, so a burst of one kind cannot starve the others of
// their place and the data plane's close always comes first.
struct Inbox {
  // Holds at most one unread ring; a ring while it is full is not needed (the loop re-checks).
  std::shared_ptr<rt::Channel<char>> bell = rt::Channel<char>::bounded(1);
  // One WebSocket message read ahead at most (nullopt: the connection ended).
  std::shared_ptr<rt::Channel<std::optional<WsMessage>>> ws = rt::Channel<std::optional<WsMessage>>::bounded(1);
  // Outgoing messages already taken off the session's queue, in order. Unbounded so that the
  // source never holds a message of its own that an abort could lose.
  std::shared_ptr<ControlChannel> out = ControlChannel::unbounded();
  std::atomic<bool> tick{false};

  void ring() {
    char c = 0;
    (void)bell->try_send(c);
  }
};

awaitable<void> feed_closed(std::shared_ptr<dorv_turn::DataPlane> dp, std::shared_ptr<Inbox> inbox) {
  co_await dorv_turn::wait_data_plane_closed(dp);
  inbox->ring();
}

awaitable<void> feed_socket(std::shared_ptr<ControlSocket> socket, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto msg = co_await socket->recv();
    const bool ended = !msg.has_value();
    if (!co_await inbox->ws->send(std::move(msg))) co_return;
    inbox->ring();
    if (ended) co_return;
  }
}

// Ticks at start + n·period; ticks missed while the loop was busy are skipped, not made up.
awaitable<void> feed_ticks(rt::Clock* clock, std::shared_ptr<Inbox> inbox) {
  // The first tick is taken at once: the first Ping goes out one period after the start.
  auto next = clock->now() + kPingInterval;
  for (;;) {
    co_await clock->sleep_until(next);
    inbox->tick = true;
    inbox->ring();
    const auto now = clock->now();
    while (next <= now) next += kPingInterval;
  }
}

awaitable<void> feed_outgoing(std::shared_ptr<ControlChannel> outgoing, std::shared_ptr<Inbox> inbox) {
  for (;;) {
    auto msg = co_await outgoing->recv();
    if (!msg) co_return;  // every sender is gone: this source is done
    (void)inbox->out->try_send(*msg);
    inbox->ring();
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
  auto inbox = std::make_shared<Inbox>();

  auto closed_src = rt::spawn("relay socket: closed", feed_closed(dp, inbox));
  auto socket_src = rt::spawn("relay socket: reader", feed_socket(socket, inbox));
  auto tick_src = rt::spawn("relay socket: ping", feed_ticks(clock, inbox));
  rt::Task<void> out_src;
  if (in.outgoing) out_src = rt::spawn("relay socket: outgoing", feed_outgoing(in.outgoing, inbox));

  bool orderly = false;
  for (;;) {
    if (dp->closing.load()) {
      orderly = true;
      break;
    }
    if (auto msg = inbox->ws->try_recv()) {
      if (!*msg) break;  // the relay ended the connection
      forward_incoming(**msg, in.incoming);
      continue;
    }
    if (inbox->tick.exchange(false)) {
      if (!(co_await socket->ping(std::string(kPingPayload))).ok()) break;
      continue;
    }
    if (auto msg = inbox->out->try_recv()) {
      if (!co_await send_control(*socket, *msg)) break;
      continue;
    }
    (void)co_await inbox->bell->recv();
  }

  if (orderly) {
    // Whatever the session queued before the close goes out first, in order, without waiting for
    // more. The outgoing source is stopped first so it cannot move a message while we drain.
    if (out_src.valid()) {
      out_src.abort();
      (void)co_await out_src.join();
    }
    bool sending = true;
    while (sending) {
      auto msg = inbox->out->try_recv();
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
  inbox->ws->close();
  closed_src.abort();
  socket_src.abort();
  tick_src.abort();
  if (out_src.valid()) out_src.abort();
  (void)co_await closed_src.join();
  (void)co_await socket_src.join();
  (void)co_await tick_src.join();
  if (out_src.valid()) (void)co_await out_src.join();
  in.incoming.reset();
  in.outgoing.reset();
  socket.reset();
  dorv_turn::signal_lost(*dp);
}

}  // namespace dorv_session
