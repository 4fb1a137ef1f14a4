// The shared data-plane state: closing, the goodbye wait, the stream drain, and the traffic report,
// with a QUIC connection and endpoint stood in by small fakes.
#include "dorv/turn/data_plane.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/log.hpp"
#include "dorv/runtime/event.hpp"
#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace dorv_turn;
using namespace std::chrono_literals;
using boost::asio::awaitable;
namespace rt = dorv::rt;

rt::Runtime& runtime() { return dorv_test::test_runtime(); }

// Debug lines of target dorv_turn, captured for the whole test program.
struct Capture final : dorv::log::Output {
  // Log lines can come from runtime threads while a test reads them, so both sides take this lock.
  std::mutex mu;
  std::vector<std::string> lines;
  void write(dorv::log::Level, std::string_view target, std::string_view message,
             const std::vector<dorv::log::Field>&) override {
    std::lock_guard lock(mu);
    if (target == "dorv_turn") lines.emplace_back(message);
  }
  // Reading also empties the list, so the next check sees only lines written after this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};
// The static makes the installation happen once. The output is not deleted here, so late log lines
// still have somewhere to go.
Capture& capture() {
  static Capture* c = [] {
    auto* out = new Capture();
    dorv::log::install(*dorv::log::Filter::parse("debug"), out);
    return out;
  }();
  return *c;
}

// Code 99 and reason "unset" are values no test passes to close, so finding 0 and an empty reason
// proves that close was called with them.
struct FakeConnection final : QuicConnectionHandle {
  std::atomic<std::uint64_t> tx{0}, rx{0};
  std::atomic<int> closes{0};
  std::uint64_t code = 99;
  std::string reason = "unset";
  rt::Event closed;

  UdpTotals udp_totals() const override { return {tx.load(), rx.load()}; }
  void close(std::uint64_t c, std::string_view r) override {
    code = c;
    reason = std::string(r);
    ++closes;
    // Set last, so a task woken by the event finds the code, reason and count already stored.
    closed.set();
  }
  awaitable<void> wait_closed() override { co_await closed.wait(); }
};

// Normally counts as idle once its connection is closed. With never_idle it waits on an event that
// nobody sets, so only a time limit in the caller can end the wait.
struct FakeEndpoint final : QuicEndpointHandle {
  std::shared_ptr<FakeConnection> conn;
  bool never_idle = false;
  rt::Event never;
  awaitable<void> wait_idle() override {
    if (never_idle) co_await never.wait();
    co_await conn->closed.wait();
  }
};

// One dp_stats message as the sink received it, with its JSON text.
struct SentStats {
  std::string sid;
  std::string path;
  std::uint64_t tx = 0;
  std::uint64_t rx = 0;
  bool final_report = false;
  std::optional<std::uint32_t> conn_id;
  std::string json;
};

SentStats sent_stats(const dorv_protocol::control::ControlMessage& m) {
  namespace pc = dorv_protocol::control;
  const auto* s = m.get<pc::ControlMessage::DpStats>();
  EXPECT_NE(s, nullptr);
  // EXPECT_NE does not stop the test, so this return prevents a null access after the failure was
  // recorded.
  if (s == nullptr) return {};
  EXPECT_TRUE(!s->final || *s->final);  // never written as false
  return {s->sid, s->path == pc::PathKind::Turn ? "turn" : s->path == pc::PathKind::Direct ? "direct" : "relay",
          s->tx, s->rx, s->final.value_or(false), s->conn_id, pc::message_json(m)};
}

struct Harness {
  std::shared_ptr<DataPlane> dp = std::make_shared<DataPlane>();
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>();
  std::mutex mu;
  std::vector<SentStats> sent;

  // Capturing starts, or leftover lines of an earlier case are thrown away, before the case runs.
  Harness() {
    endpoint->conn = conn;
    capture().take();
  }
  // The reporter is not yet attached to the data plane. It shares the plane's traffic object, so a
  // record set before or after this call is seen. Its sink points back to the harness, which must
  // outlive it.
  std::shared_ptr<StatsReporter> reporter() {
    auto r = std::make_shared<StatsReporter>();
    r->sid = "sid-1";
    r->sink = [this](dorv_protocol::control::ControlMessage m) {
      std::lock_guard lock(mu);
      sent.push_back(sent_stats(m));
    };
    r->connection = conn;
    r->traffic = dp->traffic;
    return r;
  }
  std::vector<SentStats> reports() {
    std::lock_guard lock(mu);
    return sent;
  }
  // Runs the close with the given limits; returns how long it took.
  std::chrono::steady_clock::duration close(std::chrono::milliseconds drain, std::chrono::milliseconds goodbye) {
    auto start = std::chrono::steady_clock::now();
    runtime().block_on(close_data_plane(dp, drain, goodbye));
    return std::chrono::steady_clock::now() - start;
  }
};

// With neither a relay attached nor a path set there is nobody to say goodbye to, so the closing
// flag must stay unset.
TEST(DataPlaneCloseTest, UnattachedWithoutPathReturnsWithoutSignalling) {
  Harness h;
  h.close(kStreamDrainLimit, 10s);
  EXPECT_FALSE(h.dp->closing.load());
  EXPECT_TRUE(h.reports().empty());
}

TEST(DataPlaneCloseTest, GoodbyeWait) {
  {
    // Nobody answers: the goodbye limit ends the wait, and closing was signalled.
    Harness h;
    h.dp->attached = true;
    auto took = h.close(kStreamDrainLimit, 200ms);
    EXPECT_TRUE(h.dp->closing.load());
    EXPECT_GE(took, 200ms);
  }
  {
    // Already lost: no wait at all (a long limit would show).
    Harness h;
    h.dp->attached = true;
    signal_lost(*h.dp);
    // The 20 s limit is far above the 10 s bound, so a close that waited anyway would fail here.
    EXPECT_LT(h.close(kStreamDrainLimit, 20s), 10s);
  }
  {
    // The relay side answers the closing signal by marking itself lost.
    Harness h;
    h.dp->attached = true;
    // The data plane is passed as a parameter, not captured: a coroutine keeps its parameters in
    // its frame, but captures would die with the temporary lambda.
    runtime().block_on([](std::shared_ptr<DataPlane> dp) -> awaitable<void> {
      // Stands in for the relay: it waits for the closing signal and then marks the plane lost,
      // which must end the close well before its 20 s limit.
      auto relay = rt::spawn("relay socket task", [](std::shared_ptr<DataPlane> dp) -> awaitable<void> {
        co_await wait_data_plane_closed(dp);
        signal_lost(*dp);
      }(dp));
      auto start = std::chrono::steady_clock::now();
      co_await close_data_plane(dp, kStreamDrainLimit, 20s);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      EXPECT_TRUE((co_await relay.join()).ok());
    }(h.dp));
  }
}

TEST(DataPlaneCloseTest, DrainsStreamsThenClosesThePath) {
  {
    // A stream that stays open: the drain limit passes, the debug line says so, and the
    // connection is closed anyway with code 0 and no reason.
    Harness h;
    set_current_path(*h.dp, h.conn, h.endpoint);
    // Counts as one open stream for as long as it lives, which here is past the end of the close.
    OpenStreamGuard stream(h.dp);
    auto took = h.close(kStreamDrainLimit, kGoodbyeLimit);
    EXPECT_GE(took, kStreamDrainLimit);
    EXPECT_EQ(capture().take(), std::vector<std::string>{"closing with 1 stream(s) still open after 300ms"});
    EXPECT_EQ(h.conn->closes.load(), 1);
    EXPECT_EQ(h.conn->code, 0u);
    EXPECT_EQ(h.conn->reason, "");
    // The path is shared state under its own mutex. The close must have taken it out, so that a
    // closed connection is not used again.
    std::lock_guard lock(h.dp->path_mu);
    EXPECT_FALSE(h.dp->current_path.has_value());
  }
  {
    // The stream ends during the drain: the close goes on without the line (a long limit shows).
    Harness h;
    set_current_path(*h.dp, h.conn, h.endpoint);
    auto start = std::chrono::steady_clock::now();
    runtime().block_on([](std::shared_ptr<DataPlane> dp) -> awaitable<void> {
      // The guard moves into the coroutine's frame, so the stream count falls when the task
      // finishes after about 100 ms, not when the spawning code moves on.
      auto stream = rt::spawn("stream", [](OpenStreamGuard g) -> awaitable<void> {
        co_await rt::system_clock().sleep_for(100ms);
        (void)g;
      }(OpenStreamGuard(dp)));
      co_await close_data_plane(dp, 20s, kGoodbyeLimit);
      (void)co_await stream.join();
    }(h.dp));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(capture().take().empty());
    EXPECT_EQ(h.conn->closes.load(), 1);
  }
  {
    // An endpoint that never empties is waited for at most the goodbye limit.
    Harness h;
    h.endpoint->never_idle = true;
    set_current_path(*h.dp, h.conn, h.endpoint);
    // The connection closes at once but the endpoint never reports idle, so the 200 ms limit must
    // end the wait.
    auto took = h.close(kStreamDrainLimit, 200ms);
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 10s);
  }
}

// Bytes since the last report, total minus last, are credited to the path in use now. After the
// move to direct, 130 - 100 = 30 and 260 - 200 = 60 go to direct while TURN keeps 100 and 200.
// Back on TURN, 5 and 7 are added to 10, giving 15 and 17.
TEST(DataPlaneStatsTest, ReportsByPath) {
  struct Case {
    const char* what;
    TrafficRecord record;
    std::uint64_t total_tx, total_rx;
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> expected;
  };
  // The current path is reported even with zero bytes, the other only if it carried some. Counters
  // that went backwards, 3 after 500, add nothing instead of wrapping round to a huge number.
  const Case cases[] = {
      {"stayed on TURN", {}, 10, 20, {{"turn", 10, 20}}},
      {"direct from the start, nothing sent", {.on_direct = true}, 0, 0, {{"direct", 0, 0}}},
      {"moved from TURN to direct",
       {.last_tx = 100, .last_rx = 200, .turn_tx = 100, .turn_rx = 200, .on_direct = true},
       130,
       260,
       {{"turn", 100, 200}, {"direct", 30, 60}}},
      {"back on TURN after a direct spell",
       {.last_tx = 50, .last_rx = 50, .turn_tx = 10, .turn_rx = 10, .direct_tx = 40, .direct_rx = 40},
       55,
       57,
       {{"turn", 15, 17}, {"direct", 40, 40}}},
      {"counters went backwards", {.last_tx = 500, .last_rx = 500, .turn_tx = 7, .turn_rx = 8}, 3, 4, {{"turn", 7, 8}}},
  };
  for (const auto& c : cases) {
    Harness h;
    h.dp->traffic->record = c.record;
    h.conn->tx = c.total_tx;
    h.conn->rx = c.total_rx;
    auto r = h.reporter();
    r->conn_id = 7;
    report_stats(*r, false);
    auto sent = h.reports();
    ASSERT_EQ(sent.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].path, std::get<0>(c.expected[i])) << c.what;
      EXPECT_EQ(sent[i].tx, std::get<1>(c.expected[i])) << c.what;
      EXPECT_EQ(sent[i].rx, std::get<2>(c.expected[i])) << c.what;
      EXPECT_EQ(sent[i].sid, "sid-1");
      EXPECT_EQ(sent[i].conn_id, 7u);
      EXPECT_FALSE(sent[i].final_report);
      // A report that is not final must leave the key out, not write it as false.
      EXPECT_EQ(sent[i].json.find("final"), std::string::npos) << sent[i].json;
    }
  }
}

// The close itself sends the final report. The explicit finish and the late tick afterwards must
// both add nothing, so exactly one message remains.
TEST(DataPlaneStatsTest, FinalReportOnceThroughTheClose) {
  Harness h;
  h.conn->tx = 10;
  h.conn->rx = 20;
  auto r = h.reporter();
  // Hands the reporter to the data plane, which is how the close finds it.
  replace_shared_handle(*h.dp, r);
  set_current_path(*h.dp, h.conn, h.endpoint);
  h.close(kStreamDrainLimit, kGoodbyeLimit);
  finish_stats(*h.dp);
  report_stats(*r, false);  // a tick after the final report
  auto sent = h.reports();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "turn");
  EXPECT_EQ(sent[0].tx, 10u);
  EXPECT_EQ(sent[0].rx, 20u);
  EXPECT_TRUE(sent[0].final_report);
  EXPECT_FALSE(sent[0].conn_id.has_value());
  // No connection id was set, so the key is missing from the text. The comparison also fixes the
  // order of the keys.
  EXPECT_EQ(sent[0].json, R"({"t":"dp_stats","sid":"sid-1","path":"turn","tx":10,"rx":20,"final":true})");
  std::lock_guard lock(h.dp->stats_mu);
  EXPECT_EQ(h.dp->stats, r);  // the slot keeps its reporter
}

// Time is driven by a manual clock, so the 900 s periods pass at once; short real sleeps only give
// the ticker task a chance to run.
TEST(DataPlaneStatsTest, TickerReportsEvery900SecondsUntilTheConnectionCloses) {
  Harness h;
  auto r = h.reporter();
  rt::ManualClock clock;
  runtime().block_on([](std::shared_ptr<StatsReporter> r, rt::ManualClock& clock, Harness& h,
                        std::shared_ptr<FakeConnection> conn) -> awaitable<void> {
    auto ticker = rt::spawn("stats ticker", stats_ticker(r, clock));
    // The clock may be advanced only once the ticker sleeps on it. Otherwise its sleep would begin
    // after the jump and the tick would come a period late.
    auto asleep = [&]() -> awaitable<void> {
      while (clock.sleepers() == 0) co_await rt::system_clock().sleep_for(1ms);
    };
    co_await asleep();
    clock.advance(899s);
    // A report sent too early, at 899 s, would show up during this real pause.
    co_await rt::system_clock().sleep_for(20ms);
    EXPECT_TRUE(h.reports().empty());
    clock.advance(1s);
    while (h.reports().size() < 1) co_await rt::system_clock().sleep_for(1ms);
    // Two periods missed at once: both ticks fire, one after another.
    co_await asleep();
    // 1800 s covers two periods, so the one report so far becomes three.
    clock.advance(1800s);
    while (h.reports().size() < 3) co_await rt::system_clock().sleep_for(1ms);
    for (const auto& m : h.reports()) EXPECT_FALSE(m.final_report);
    // Closing the connection ends the ticker without another report, so the count stays at 3.
    conn->close(0, "");
    EXPECT_TRUE((co_await ticker.join()).ok());
    EXPECT_EQ(h.reports().size(), 3u);
  }(r, clock, h, h.conn));
}

}  // namespace
