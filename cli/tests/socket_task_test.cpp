// The relay socket task over a scripted WebSocket (the ping interval on a manual clock, control
// messages in and out, the ordered close, the end on a dropped connection or a failed send), the
// wait for an acknowledgement, and one run over the lab relay and lab agent as processes.
#include "dorv/session/socket_task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace op = dorv_session;
namespace pc = dorv_protocol::control;
namespace rt = dorv::rt;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using Msg = pc::ControlMessage;

// The tasks run on the test thread: the timer tests advance the manual clock and run until idle.
rt::Runtime& runtime() { return dorv_test::driven_test_runtime(); }

// A WebSocket whose peer is the test: it feeds what the task reads and records what it sends.
class ScriptedSocket final : public op::ControlSocket {
 public:
  struct Sent {
    enum class Kind { binary, ping, close } kind;
    std::vector<std::uint8_t> data;
    std::uint16_t code = 0;
  };

  void feed(op::WsMessage m) {
    std::optional<op::WsMessage> item(std::move(m));
    (void)peer_->try_send(item);
  }
  void feed_binary(std::vector<std::uint8_t> bytes) { feed(op::WsMessage{op::WsMessage::Kind::binary, std::move(bytes)}); }
  void end() { peer_->close(); }
  void fail_sends() { fail_ = true; }
  std::vector<Sent> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  std::size_t pings() {
    std::size_t n = 0;
    for (auto& s : sent()) n += s.kind == Sent::Kind::ping;
    return n;
  }

  awaitable<std::optional<op::WsMessage>> recv() override {
    auto m = co_await peer_->recv();
    if (!m || !*m) co_return std::nullopt;
    co_return std::move(**m);
  }
  awaitable<dorv::Result<void>> send_binary(std::vector<std::uint8_t> data) override {
    co_return record({Sent::Kind::binary, std::move(data)});
  }
  awaitable<dorv::Result<void>> ping(std::string payload) override {
    co_return record({Sent::Kind::ping, std::vector<std::uint8_t>(payload.begin(), payload.end())});
  }
  awaitable<dorv::Result<void>> close(std::uint16_t code, std::chrono::milliseconds) override {
    auto r = record({Sent::Kind::close, {}, code});
    peer_->close();  // the peer answers the Close at once
    co_return r;
  }
  void shutdown() override { peer_->close(); }

 private:
  dorv::Result<void> record(Sent s) {
    if (fail_) return dorv::Error("broken pipe");
    std::lock_guard lk(mu_);
    sent_.push_back(std::move(s));
    return {};
  }
  std::shared_ptr<rt::Channel<std::optional<op::WsMessage>>> peer_ =
      rt::Channel<std::optional<op::WsMessage>>::unbounded();
  std::atomic<bool> fail_{false};
  std::mutex mu_;
  std::vector<Sent> sent_;
};

// Waits (bounded by real time) for a condition another thread makes true.
awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await rt::system_clock().sleep_for(1ms);
  }
  co_return true;
}

Msg ack(std::string sid, std::uint32_t seq) {
  Msg::DpAck a;
  a.sid = std::move(sid);
  a.seq = seq;
  return Msg(std::move(a));
}

Msg candidates(std::uint32_t seq) {
  Msg::DpCandidates c;
  c.sid = "sid-1";
  c.seq = seq;
  c.done = true;
  return Msg(std::move(c));
}

void push(const op::ControlSender& tx, Msg m) { EXPECT_TRUE(tx.try_send(m)); }

// One socket task with its two queues, as a session starts it.
struct Harness {
  std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
  std::shared_ptr<dorv_turn::DataPlane> dp = std::make_shared<dorv_turn::DataPlane>();
  op::Queue<Msg> in = op::make_control_queue();
  op::Queue<Msg> out = op::make_control_queue();
  std::shared_ptr<op::SharedControlReceiver> receiver = std::make_shared<op::SharedControlReceiver>(in.rx);
  rt::Task<void> task;

  void start(rt::Clock* clock = nullptr) {
    op::SocketTaskInputs inputs{socket, dp, in.tx, out.rx, clock};
    in.tx.reset();  // the task holds the only sender now
    task = rt::spawn("relay socket task", op::relay_socket_task(std::move(inputs)));
  }
  awaitable<bool> finished() {
    co_return co_await eventually([this] { return task.is_finished(); });
  }
};

TEST(SocketTask, PingsEvery55SecondsSkippingMissedTicks) {
  rt::Runtime& driven = runtime();  // built before the first spawn
  rt::ManualClock clock;
  Harness h;
  h.start(&clock);
  auto advance = [&](rt::Clock::duration d) {
    clock.advance(d);
    driven.run_until_idle();
  };
  driven.run_until_idle();
  ASSERT_EQ(clock.sleepers(), 1u);

  advance(54s);
  EXPECT_EQ(h.socket->pings(), 0u) << "no Ping before 55 s";
  advance(1s);
  ASSERT_EQ(h.socket->pings(), 1u);
  auto first = h.socket->sent().back();
  EXPECT_EQ(std::string(first.data.begin(), first.data.end()), "ping");

  // Three periods slept through give one Ping, not three; the next stays on the 55 s grid.
  EXPECT_EQ(clock.sleepers(), 1u);
  advance(3 * 55s + 10s);  // now at 230 s
  EXPECT_EQ(h.socket->pings(), 2u);
  advance(44s);  // 274 s
  EXPECT_EQ(h.socket->pings(), 2u);
  advance(1s);  // 275 s = 5 × 55 s
  EXPECT_EQ(h.socket->pings(), 3u);

  // Pongs are never awaited: the task is still running.
  EXPECT_FALSE(h.task.is_finished());
  h.socket->end();
  driven.run_until_idle();
  EXPECT_TRUE(h.task.is_finished());
}

TEST(SocketTask, HandsControlMessagesInAndSendsQueuedOnesOut) {
  runtime().block_on([]() -> awaitable<void> {
    Harness h;
    h.start();
    // Not for the session: a data frame, an undecodable frame, a control frame whose JSON does
    // not parse, and a text message. Only the two control messages reach the incoming queue.
    h.socket->feed_binary(pc::encode_frame(pc::FrameKind::Data, 7, pc::as_bytes("payload")));
    h.socket->feed_binary({0x30, 0, 0});
    h.socket->feed_binary(pc::encode_frame(pc::FrameKind::Control, 0, pc::as_bytes("{\"t\": ")));
    h.socket->feed(op::WsMessage{op::WsMessage::Kind::text, {'h', 'i'}});
    h.socket->feed_binary(pc::encode_message(ack("sid-1", 4)));
    h.socket->feed_binary(pc::encode_message(ack("sid-1", 5)));
    {
      auto lease = co_await h.receiver->lock();
      auto a = co_await lease.recv();
      auto b = co_await lease.recv();
      EXPECT_TRUE(a && *a == ack("sid-1", 4));
      EXPECT_TRUE(b && *b == ack("sid-1", 5));
    }

    // Outgoing messages go out in order, each as one control frame with stream id 0.
    push(h.out.tx, candidates(1));
    push(h.out.tx, candidates(2));
    EXPECT_TRUE(co_await eventually([&] { return h.socket->sent().size() == 2; }));
    auto sent = h.socket->sent();
    EXPECT_EQ(sent[0].data, pc::encode_message(candidates(1)));
    EXPECT_EQ(sent[1].data, pc::encode_message(candidates(2)));

    // All senders of the outgoing queue gone: the task keeps serving the rest.
    h.out.tx.reset();
    h.socket->feed_binary(pc::encode_message(ack("sid-1", 6)));
    EXPECT_TRUE(co_await op::wait_for_ack("sid-1", h.receiver, 6));
    EXPECT_FALSE(h.task.is_finished());
    h.socket->end();
    EXPECT_TRUE(co_await h.finished());
  }());
}

TEST(SocketTask, DataPlaneCloseSendsQueuedMessagesThenCloseAndMarksLost) {
  runtime().block_on([]() -> awaitable<void> {
    Harness h;
    h.start();
    for (std::uint32_t i = 1; i <= 3; ++i) push(h.out.tx, candidates(i));
    dorv_turn::signal_closing(*h.dp);
    EXPECT_TRUE(co_await h.finished());
    EXPECT_TRUE(h.dp->lost.load());
    auto sent = h.socket->sent();
    EXPECT_EQ(sent.size(), 4u);
    if (sent.size() != 4) co_return;
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(sent[i].data, pc::encode_message(candidates(i + 1)));
    EXPECT_EQ(sent[3].kind, ScriptedSocket::Sent::Kind::close);
    EXPECT_EQ(sent[3].code, 1000);
    // The forwarder is released: the incoming queue is closed for the session's waiters.
    EXPECT_FALSE(co_await op::wait_for_ack("sid-1", h.receiver, 1));
  }());
}

TEST(SocketTask, EndsAndMarksLostWhenTheRelayEndsOrASendFails) {
  enum class How { relay_ends, send_fails };
  for (How how : {How::relay_ends, How::send_fails}) {
    SCOPED_TRACE(how == How::relay_ends ? "relay ends" : "send fails");
    runtime().block_on([](How how) -> awaitable<void> {
      Harness h;
      h.start();
      // Someone waits on the data plane the way the session does.
      auto waiter = h.dp->lost_signal.register_waiter();
      if (how == How::relay_ends) {
        h.socket->end();
      } else {
        h.socket->fail_sends();
        push(h.out.tx, candidates(1));
      }
      EXPECT_TRUE(co_await h.finished());
      EXPECT_TRUE(h.dp->lost.load());
      co_await waiter.wait();  // woken (returns at once: the wake came after registration)
      for (auto& s : h.socket->sent()) EXPECT_NE(s.kind, ScriptedSocket::Sent::Kind::close);
      EXPECT_FALSE(co_await op::wait_for_ack("sid-1", h.receiver, 1));
    }(how));
  }
}

TEST(WaitForAck, CompletesOnlyOnTheRightSidAndSeqAndWaitersTakeTurns) {
  runtime().block_on([]() -> awaitable<void> {
    auto q = op::make_control_queue();
    auto receiver = std::make_shared<op::SharedControlReceiver>(q.rx);
    auto first = rt::spawn("ack 2", op::wait_for_ack("sid-1", receiver, 2));
    for (auto m : {ack("sid-1", 1), ack("sid-2", 2), candidates(2)}) push(q.tx, m);
    // Once the first waiter has read them it holds the lock; the second one queues behind it.
    EXPECT_TRUE(co_await eventually([&] { return q.rx->size() == 0; }));
    auto second = rt::spawn("ack 3", op::wait_for_ack("sid-1", receiver, 3));
    co_await rt::system_clock().sleep_for(50ms);
    EXPECT_FALSE(first.is_finished()) << "other seq, other sid and other kinds do not complete it";
    EXPECT_FALSE(second.is_finished()) << "the second waiter waits for the lock";
    push(q.tx, ack("sid-1", 3));  // read by the first waiter, which holds the lock: discarded
    push(q.tx, ack("sid-1", 2));
    EXPECT_TRUE(co_await eventually([&] { return first.is_finished(); }));
    if (!first.is_finished()) co_return;
    auto got = co_await first.join();
    EXPECT_TRUE(got.ok() && *got);
    // The second waiter now holds the lock; its ack went to the first one, so only the end of the
    // queue completes it.
    co_await rt::system_clock().sleep_for(20ms);
    EXPECT_FALSE(second.is_finished());
    q.tx.reset();
    EXPECT_TRUE(co_await eventually([&] { return second.is_finished(); }));
    if (!second.is_finished()) co_return;
    auto closed = co_await second.join();
    EXPECT_TRUE(closed.ok() && !*closed);
  }());
}

}  // namespace
