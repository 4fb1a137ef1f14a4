// The permission warm-up on a manual clock against a scripted relay connection, then between two
// allocations on a real coturn.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <string>
#include <vector>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/demux.hpp"
#include "dorv/turn/turn.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/warmup.hpp"
#include "dorv/turn/turn_config.hpp"
#include "support/coturn.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

rt::Runtime& runtime() {
  static auto r = [] {
    auto built = rt::Runtime::build({.worker_threads = 1});
    EXPECT_TRUE(built.ok());
    return std::move(built).value();
  }();
  return *r;
}

template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

const SocketAddr kPeer(asio::ip::make_address("198.51.100.4"), 50000);

// A relay connection on the manual clock: datagrams arrive at the scripted offsets, or every
// receive fails at once; sends succeed (and are noted with their time) or all fail.
class ScriptedRelay final : public DatagramConn {
 public:
  ScriptedRelay(rt::ManualClock& clock, std::deque<ms> arrivals, bool recv_fails, bool send_fails)
      : clock_(clock), t0_(clock.now()), arrivals_(std::move(arrivals)), recv_fails_(recv_fails),
        send_fails_(send_fails) {}
  std::vector<ms> sent;  // offsets of the markers that went out
  int recvs = 0;

  asio::awaitable<dorv::Result<void>> connect(SocketAddr) override { co_return dorv::Ok{}; }
  asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return dorv::Error("unused");
  }
  asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) override {
    ++recvs;
    if (recv_fails_) co_return io_error("receive failed", kIoError);
    if (arrivals_.empty()) {
      co_await clock_.sleep_until(t0_ + 1h);
      co_return io_error("never", kIoError);
    }
    co_await clock_.sleep_until(t0_ + arrivals_.front());
    arrivals_.pop_front();
    buf[0] = 0x40;  // a QUIC-looking byte: content is never checked
    co_return Received{1, SocketAddr(asio::ip::make_address("203.0.113.1"), 9)};
  }
  asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return dorv::Error("unused");
  }
  asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, SocketAddr to) override {
    EXPECT_EQ(to, kPeer);
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), std::vector<std::uint8_t>({'p', 'e', 'r', 'm'}));
    if (send_fails_) {
      sent.push_back(offset());
      co_return io_error("send failed", kIoError);
    }
    sent.push_back(offset());
    co_return d.size();
  }
  dorv::Result<SocketAddr> local_addr() const override { return SocketAddr(); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  asio::awaitable<dorv::Result<void>> close() override { co_return dorv::Ok{}; }
  const std::type_info& type() const noexcept override { return typeid(ScriptedRelay); }
  ms offset() const { return std::chrono::duration_cast<ms>(clock_.now() - t0_); }

 private:
  rt::ManualClock& clock_;
  rt::Clock::time_point t0_;
  std::deque<ms> arrivals_;
  bool recv_fails_, send_fails_;
};

// Lets everything that is ready on this (single) home run.
asio::awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

struct Outcome {
  dorv::Result<void> result = dorv::Error("not run");
  ms ended{};
  std::vector<ms> sent;
  int recvs = 0;
};

// Runs the warm-up on the manual clock in 10 ms steps, and 2 s beyond its end for the tail.
Outcome warm(std::deque<ms> arrivals, bool recv_fails = false, bool send_fails = false) {
  Outcome out;
  run([&]() -> asio::awaitable<void> {
    rt::ManualClock clock;
    auto relay = std::make_shared<ScriptedRelay>(clock, arrivals, recv_fails, send_fails);
    auto task = rt::spawn("warmup", permission_warmup(relay, kPeer, clock));
    co_await settle();
    while (!task.is_finished() && relay->offset() < 10s) {
      clock.advance(10ms);
      co_await settle();
    }
    out.ended = relay->offset();
    out.result = co_await task.join();
    for (int i = 0; i < 200; ++i) {
      clock.advance(10ms);
      co_await settle();
    }
    out.sent = relay->sent;
    out.recvs = relay->recvs;
  });
  return out;
}

TEST(PermissionWarmup, NothingHeardFailsBetween3And3Point3SecondsWithoutATail) {
  auto o = warm({});
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error().message(), "TURN permission warmup failed (no packets from peer)");
  EXPECT_GE(o.ended, 3000ms);
  EXPECT_LE(o.ended, 3300ms);
  // A marker every 200 ms from the start, none after the end.
  ASSERT_GE(o.sent.size(), 15u);
  EXPECT_EQ(o.sent[0], 0ms);
  EXPECT_EQ(o.sent[1], 200ms);
  EXPECT_LE(o.sent.back(), o.ended);
}

TEST(PermissionWarmup, ALateFirstDatagramSucceedsAndSixMarkersFollow) {
  auto o = warm({2900ms});
  ASSERT_TRUE(o.result.ok()) << o.result.error().joined();
  EXPECT_EQ(o.ended, 2900ms);
  std::vector<ms> tail;
  for (auto t : o.sent)
    if (t >= 2900ms) tail.push_back(t);
  ASSERT_EQ(tail.size(), 6u);
  for (std::size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(tail[i], 2900ms + i * 200ms);
}

TEST(PermissionWarmup, FailingSendsEndThePingerButNotTheListening) {
  auto o = warm({}, false, /*send_fails=*/true);
  EXPECT_FALSE(o.result.ok());
  EXPECT_EQ(o.sent.size(), 1u);
  EXPECT_GE(o.ended, 3000ms);
  // Sends that fail still do not hide a peer that answers.
  auto heard = warm({1000ms}, false, true);
  EXPECT_TRUE(heard.result.ok());
  EXPECT_EQ(heard.sent.size(), 2u);  // the pinger's first, the tail's first
}

TEST(PermissionWarmup, AReceiveThatFailsAtOnceWaitsForItsNextSlot) {
  auto o = warm({}, /*recv_fails=*/true);
  ASSERT_FALSE(o.result.ok());
  EXPECT_EQ(o.result.error().message(), std::string(kWarmupFailed));
  EXPECT_GE(o.ended, 3000ms);
  EXPECT_LE(o.ended, 3300ms);
  EXPECT_EQ(o.recvs, 10);  // one per 300 ms slot, not a spin
}

// ---- against coturn

TurnSettings settings() { return turn_config_from_urls({}, dorv_test::Coturn::kUser, dorv_test::Coturn::kPassword); }

struct Side {
  demux::Demux demux;
  TurnAllocation alloc;
};
asio::awaitable<dorv::Result<Side>> make_side(std::string server) {
  auto socket = co_await bind_udp_any();
  if (!socket) co_return std::move(socket).error();
  Side side{demux::spawn_demux(*socket, *parse_socket_addr(server)), {}};
  auto alloc = co_await turn_allocate(side.demux.turn_conn, server, settings());
  if (!alloc) co_return std::move(alloc).error();
  side.alloc = std::move(alloc).value();
  co_return side;
}

TEST(PermissionWarmupCoturn, BothSidesOpenTheRelayTowardEachOtherAndAStrangerHearsNothing) {
  dorv_test::Coturn coturn;
  run([&]() -> asio::awaitable<void> {
    auto a = co_await make_side(coturn.v4());
    auto b = co_await make_side(coturn.v4());
    if (!a.ok() || !b.ok()) {
      ADD_FAILURE() << coturn.log();
      co_return;
    }
    auto from_b = rt::spawn("b", permission_warmup(b->alloc.relay_conn, a->alloc.relayed_addr));
    auto at_a = co_await permission_warmup(a->alloc.relay_conn, b->alloc.relayed_addr);
    auto at_b = co_await from_b.join();
    EXPECT_TRUE(at_a.ok()) << at_a.error().joined() << "\n" << coturn.log();
    EXPECT_TRUE(at_b.ok()) << at_b.error().joined();

    // A side whose peer never warms up toward it: the server drops the peer's markers (no
    // permission), so nothing arrives and the warm-up fails.
    auto c = co_await make_side(coturn.v4());
    if (!c.ok()) co_return;
    auto quiet = co_await permission_warmup(c->alloc.relay_conn, a->alloc.relayed_addr);
    EXPECT_FALSE(quiet.ok());
  });
}

}  // namespace
