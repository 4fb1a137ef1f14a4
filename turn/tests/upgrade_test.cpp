// The path-upgrade task on a manual clock: its schedule, the network-change and stall watches,
// what it books to which path, and what it reports.
#include "dorv/turn/upgrade.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "dorv/runtime/event.hpp"
#include "dorv/runtime/task.hpp"
#include "support/captured_log.hpp"
#include "support/null_conn.hpp"
#include "support/test_runtime.hpp"

namespace {

using namespace dorv_turn;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = dorv::rt;
namespace pc = dorv_protocol::control;

// The parse result is dereferenced unchecked, so the text must be a valid "ip:port".
SocketAddr addr(const char* text) { return *parse_socket_addr(text); }
IpAddr ip(const char* text) { return boost::asio::ip::make_address(text); }

using dorv_test::NullConn;

dorv_test::CapturedLog& capture() { return dorv_test::captured_log("debug"); }

// The test sets the counters by hand, and the task reads them on its next pass. close() ignores
// its code and reason and only sets the event that wait_closed() waits for.
struct FakeConnection final : QuicConnectionHandle {
  UdpTotals totals;
  // Datagram counts, which the stall watch depends on; totals holds the byte counts booked to the
  // paths.
  UdpCounts counts;
  rt::Event closed;
  UdpTotals udp_totals() const override { return totals; }
  UdpCounts udp_counts() const override { return counts; }
  void close(std::uint64_t, std::string_view) override { closed.set(); }
  asio::awaitable<void> wait_closed() override { co_await closed.wait(); }
};

// Never becomes idle, since nothing sets the event; a task waiting for that would hang here.
struct FakeEndpoint final : QuicEndpointHandle {
  rt::Event never;
  asio::awaitable<void> wait_idle() override { co_await never.wait(); }
};

// One task with every outside part scripted; times are seconds since the task started.
struct Harness {
  // The tests make progress by moving the clock and then calling run_until_idle.
  rt::Runtime& driven = dorv_test::driven_test_runtime();
  rt::ManualClock clock;
  // Declared after clock because members are initialized in order and this one reads it.
  rt::Clock::time_point start = clock.now();
  std::shared_ptr<FakeConnection> conn = std::make_shared<FakeConnection>();
  std::shared_ptr<NullConn> relay = std::make_shared<NullConn>();
  std::shared_ptr<NullConn> direct = std::make_shared<NullConn>();
  std::shared_ptr<SharedTraffic> traffic = std::make_shared<SharedTraffic>();
  std::shared_ptr<SharedTurnPath> shared = std::make_shared<SharedTurnPath>();
  // Feeds both the network snapshot and the fresh candidate addresses, so changing it looks like a
  // network change to the whole task.
  std::vector<IpAddr> local = {ip("192.168.1.10")};

  // Empty means the punch fails.
  std::optional<SocketAddr> punched;  // what every punch finds
  bool rebind_to_direct_fails = false;
  // When false, send_candidates waits on no_ack, which is never set, so the task has to give up by
  // its own timeout.
  bool agent_acks = true;
  rt::Event no_ack;

  // Noted before the wait for the ack, so an attempt that is never acknowledged still counts.
  std::vector<long> attempts_at;                     // seconds, at each dp_candidates
  std::vector<std::vector<pc::Candidate>> sent_candidates;
  std::vector<PathReport> reports;
  // One entry for each rebind asked for, including the refused ones.
  struct Rebind {
    bool to_direct;
    SocketAddr peer;
    std::optional<SocketAddr> recv_source;
  };
  std::vector<Rebind> rebinds;
  // Declared last and therefore destroyed first, before the members its hooks reach through this.
  rt::Task<void> task;

  // The log capture is set up before the task can write anything. The record has two direct
  // addresses on port 5000 and a relayed one, so tests can check which of them are offered again.
  Harness() {
    capture();
    shared->record = TurnPathRecord{.peer_candidates = {addr("203.0.113.5:4000")},
                                    .gather = {.direct_addrs = {addr("10.0.0.2:5000"), addr("198.51.100.7:5000")},
                                               .relayed_addr = addr("198.51.100.9:40000"),
                                               .srflx4 = addr("198.51.100.7:5000")},
                                    .direct_socket = direct,
                                    .turn_client = nullptr,
                                    .has_srflx = true};
  }

  // Rounds down to whole seconds.
  long secs() const { return std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count(); }

  // Wires the fakes into the task and runs it up to its first wait, so its timers are set before a
  // test moves the clock. The hooks capture this, so a Harness must stay where it is once running.
  void run() {
    UpgradeContext ctx;
    ctx.transport = "udp4";
    // The address QUIC knows as its peer. It returns as the source override on the direct path and
    // as the peer when moving back to the relay.
    ctx.relay_peer = addr("198.51.100.2:50000");
    ctx.endpoint = std::make_shared<FakeEndpoint>();
    ctx.connection = conn;
    ctx.traffic = traffic;
    ctx.relay_conn = relay;
    ctx.shared = shared;
    UpgradeHooks hooks;
    hooks.send_candidates = [this](std::vector<pc::Candidate> c) -> asio::awaitable<void> {
      attempts_at.push_back(secs());
      sent_candidates.push_back(std::move(c));
      if (!agent_acks) co_await no_ack.wait();
    };
    hooks.report_path = [this](PathReport r) { reports.push_back(std::move(r)); };
    hooks.local_addrs = [this]() -> asio::awaitable<std::vector<IpAddr>> { co_return local; };
    UpgradeOps ops;
    ops.clock = &clock;
    // Ignores its arguments and answers at once, so a punch takes no time on the manual clock.
    ops.punch = [this](std::chrono::milliseconds, std::shared_ptr<DatagramConn>, std::vector<SocketAddr>,
                       PunchToken) -> asio::awaitable<std::optional<SocketAddr>> { co_return punched; };
    ops.rebind = [this](std::shared_ptr<QuicEndpointHandle>, std::shared_ptr<DatagramConn> c, SocketAddr peer,
                        std::optional<SocketAddr> src) -> asio::awaitable<dorv::Result<void>> {
      // The target path is recognised by the identity of the connection object, not by its
      // address.
      const bool to_direct = c.get() == direct.get();
      rebinds.push_back({to_direct, peer, src});
      if (to_direct && rebind_to_direct_fails) co_return dorv::Error("endpoint stopped");
      co_return dorv::Ok{};
    };
    // IPv4 addresses come from local and the IPv6 list below is empty, so candidate lists hold
    // only what a test put in.
    ops.ipv4_addrs = [this]() -> asio::awaitable<std::vector<IpAddr>> { co_return local; };
    ops.ipv6_addrs = [] { return std::vector<IpAddr>{}; };
    task = rt::spawn("path upgrade", path_upgrade(std::move(ctx), std::move(hooks), UpgradePolicy{}, std::move(ops)));
    driven.run_until_idle();
  }
  // One second at a time, as the task's ticks come.
  void advance_to(long t) {
    // The task runs after each second, so a wait begun in one tick is in place before the next. A
    // time already reached does nothing.
    while (secs() < t) {
      clock.advance(1s);
      driven.run_until_idle();
    }
  }
  bool on_direct() {
    // The task writes the record under this mutex too, so tests take it for every read while the
    // task lives.
    std::lock_guard lock(traffic->mu);
    return traffic->record.on_direct;
  }
  // Closing the connection is what ends the task; the extra second lets a pending tick run. A task
  // that fails to finish is reported here.
  void stop() {
    conn->close(0, "");
    clock.advance(1s);
    driven.run_until_idle();
    EXPECT_TRUE(task.is_finished());
  }
};

TEST(PathUpgradeTest, BackoffTableEndsAfterEightSteps) {
  // Seconds from the start of the schedule, not gaps between attempts: the second attempt comes at
  // 30, not at 35.
  const std::vector<long> want = {5, 30, 120, 600, 2400, 4200, 6000, 7800};
  for (std::uint32_t i = 0; i < 8; ++i) EXPECT_EQ(upgrade_backoff(i), std::chrono::seconds(want[i])) << i;
  // Index 8 is the first past the table and 1000 is far past it; both give no time, which ends the
  // schedule.
  EXPECT_FALSE(upgrade_backoff(8));
  EXPECT_FALSE(upgrade_backoff(1000));
}

TEST(PathUpgradeTest, ScheduledAttemptsFromTheRelayThenNoneAfterTheEighth) {
  Harness h;  // every punch fails: the task stays on the relay
  h.run();
  // Goes 1200 s past the last step, so a ninth attempt would be noticed.
  h.advance_to(9000);
  EXPECT_EQ(h.attempts_at, (std::vector<long>{5, 30, 120, 600, 2400, 4200, 6000, 7800}));
  // ASSERT, because the loop indexes all eight reports.
  ASSERT_EQ(h.reports.size(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(h.reports[i].attempts, i + 1);
    EXPECT_FALSE(h.reports[i].direct);
    EXPECT_EQ(h.reports[i].transport, "udp4");
    EXPECT_FALSE(h.reports[i].reason);
  }
  EXPECT_TRUE(capture().contains("upgrade attempt 8 failed: upgrade punch found no direct path"));
  // A rebind needs an address from the punch, so failed punches must not lead to one.
  EXPECT_TRUE(h.rebinds.empty());
  h.stop();
}

TEST(PathUpgradeTest, NetworkChangeBringsAnAttemptForwardWithoutUsingAStep) {
  Harness h;
  h.run();
  h.advance_to(10);
  // The old address stays in the list, so an added address alone has to count as a change.
  h.local = {ip("192.168.1.10"), ip("10.9.9.9")};  // seen by the snapshot at 15 s
  h.advance_to(31);
  // The attempt at 15 is extra. Had it used up the 30 s step, the next one would have come at 120.
  EXPECT_EQ(h.attempts_at, (std::vector<long>{5, 15, 30}));
  EXPECT_TRUE(capture().contains("upgrade: the local network changed"));
  // The fresh addresses carry the gathered port; the server-reflexive address follows them; no relay.
  ASSERT_EQ(h.sent_candidates.size(), 3u);
  std::vector<std::string> texts;
  // Index 1 is the attempt at 15 s, the first one made after the change.
  for (const auto& c : h.sent_candidates[1]) {
    texts.push_back(c.a);
    EXPECT_NE(c.k, pc::CandidateKind::Relay);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"192.168.1.10:5000", "10.9.9.9:5000", "198.51.100.7:5000"}));
  h.stop();
}

TEST(PathUpgradeTest, UpgradesThenLeavesAStalledDirectPathAndStartsTheScheduleAgain) {
  Harness h;
  h.punched = addr("203.0.113.5:4000");
  // Sent and received bytes so far, all of which went over the relay.
  h.conn->totals = {1000, 2000};
  h.run();
  h.advance_to(5);
  ASSERT_TRUE(h.on_direct());
  // ASSERT guards the indexing below. The single rebind must go to the address the punch found.
  ASSERT_EQ(h.rebinds.size(), 1u);
  EXPECT_TRUE(h.rebinds[0].to_direct);
  EXPECT_EQ(h.rebinds[0].peer, addr("203.0.113.5:4000"));
  EXPECT_EQ(h.rebinds[0].recv_source, addr("198.51.100.2:50000")) << "QUIC keeps seeing the relayed address";
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_TRUE(h.reports[0].direct);
  EXPECT_EQ(h.reports[0].transport, "udp4");
  EXPECT_EQ(h.reports[0].attempts, 1u);
  {
    std::lock_guard lock(h.traffic->mu);
    // The switch books everything up to that moment to the relay, so the direct path starts from
    // these totals.
    EXPECT_EQ(h.traffic->record.turn_tx, 1000u);
    EXPECT_EQ(h.traffic->record.turn_rx, 2000u);
  }

  // Datagrams come in, then stop while the sender goes on: stalled 12 s after the first silent pass.
  h.conn->counts = {10, 10};
  h.advance_to(6);  // seen
  h.advance_to(7);  // the first pass without a new datagram
  // Sent grows by 30 while received stays at 10. Sending without an answer is what makes silence a
  // stall.
  h.conn->counts.sent = 40;
  // 11 s after the silent pass at 7, one second short of the limit, so the path must still be
  // direct.
  h.advance_to(18);
  EXPECT_TRUE(h.on_direct());
  // Set just before the move at 19, so these totals are the ones booked to the direct path.
  h.conn->totals = {5000, 6000};
  h.advance_to(19);
  EXPECT_TRUE(capture().contains("upgrade: leaving the direct path (direct_stalled)"));
  EXPECT_TRUE(capture().contains("operator: back on the TURN relay"));
  EXPECT_FALSE(h.on_direct());
  ASSERT_EQ(h.rebinds.size(), 2u);
  // Back on the relay connection no source override is needed, as the datagrams come from the
  // relayed address itself.
  EXPECT_FALSE(h.rebinds[1].to_direct);
  EXPECT_EQ(h.rebinds[1].peer, addr("198.51.100.2:50000"));
  EXPECT_FALSE(h.rebinds[1].recv_source);
  ASSERT_EQ(h.reports.size(), 2u);
  EXPECT_FALSE(h.reports[1].direct);
  EXPECT_EQ(h.reports[1].reason, "direct_stalled");
  {
    std::lock_guard lock(h.traffic->mu);
    // Only the growth since the switch: 5000 - 1000 sent and 6000 - 2000 received.
    EXPECT_EQ(h.traffic->record.direct_tx, 4000u);
    EXPECT_EQ(h.traffic->record.direct_rx, 4000u);
  }
  // The schedule starts again from the move back.
  h.punched.reset();
  // Punches now fail, so the next attempt leaves the task on the relay.
  h.advance_to(25);
  // The move back at 19 restarts the schedule, and its first step of 5 s gives 24. No attempt was
  // made while on the direct path.
  EXPECT_EQ(h.attempts_at, (std::vector<long>{5, 24}));
  h.stop();
}

// Neither counter moves for 195 s. With nothing sent, no answer is missing, so an idle path is
// kept.
TEST(PathUpgradeTest, AQuietDirectPathIsNotStalled) {
  Harness h;
  h.punched = addr("203.0.113.5:4000");
  h.run();
  h.advance_to(5);
  h.conn->counts = {10, 10};
  h.advance_to(200);  // nothing received, nothing sent
  EXPECT_TRUE(h.on_direct());
  EXPECT_EQ(h.rebinds.size(), 1u);
  h.stop();
}

// The record names the direct path only once QUIC runs there: bytes that still go over the relay
// are never booked as direct, and the next pass still sees the relay.
TEST(PathUpgradeTest, ARefusedRebindLeavesTheTrafficOnTheRelay) {
  Harness h;
  h.punched = addr("203.0.113.5:4000");
  // The punch succeeds here, so the attempt fails only at its last step.
  h.rebind_to_direct_fails = true;
  h.conn->totals = {100, 200};
  h.run();
  h.advance_to(5);
  EXPECT_FALSE(h.on_direct());
  EXPECT_TRUE(capture().contains("upgrade attempt 1 failed: endpoint stopped"));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_FALSE(h.reports[0].direct);
  {
    std::lock_guard lock(h.traffic->mu);
    // Both stay 0, not just the direct one: the bytes are booked when the path switches, and no
    // switch took place.
    EXPECT_EQ(h.traffic->record.turn_tx, 0u);
    EXPECT_EQ(h.traffic->record.direct_tx, 0u);
  }
  h.advance_to(30);
  // A refused rebind uses up its step like a failed punch, and the schedule goes on.
  EXPECT_EQ(h.attempts_at, (std::vector<long>{5, 30}));
  EXPECT_EQ(h.rebinds.size(), 2u) << "no move back from a path never taken";
  h.stop();
}

TEST(PathUpgradeTest, NoAckPunchesUnprimedAndAnEmptyRecordFails) {
  Harness h;
  h.agent_acks = false;
  // Without a record there are no addresses to offer and no direct socket to punch from.
  h.shared->record.reset();
  h.run();
  h.advance_to(5);
  ASSERT_EQ(h.sent_candidates.size(), 1u);
  // The agent is contacted even with nothing to offer, and the list it gets is empty.
  EXPECT_TRUE(h.sent_candidates[0].empty());
  // Two things show up in this second: the missing ack is only logged, and the attempt then fails
  // because of the empty record.
  h.advance_to(6);  // the ack wait of 1 s
  EXPECT_TRUE(capture().contains("upgrade: no ack from the agent in time; punching unprimed"));
  EXPECT_TRUE(capture().contains("upgrade attempt 1 failed: nothing to upgrade (already direct)"));
  h.stop();
}

TEST(PathUpgradeTest, SwitchingTheTrafficRecord) {
  SharedTraffic t;
  // last_tx and last_rx are the totals at the previous switch; a switch books the difference to
  // the path being left.
  t.record = {.last_tx = 100, .last_rx = 100, .turn_tx = 1, .turn_rx = 2};
  // Asking for the current path changes nothing. last_tx stays at 100, so the bytes since then can
  // still be booked later.
  switch_traffic_path(t, {110, 120}, false);  // already on the relay
  EXPECT_EQ(t.record.turn_tx, 1u);
  EXPECT_EQ(t.record.last_tx, 100u);
  // Adds the growth to what the relay already had: 1 + (110 - 100) = 11 and 2 + (120 - 100) = 22.
  switch_traffic_path(t, {110, 120}, true);
  EXPECT_EQ(t.record.turn_tx, 11u);
  EXPECT_EQ(t.record.turn_rx, 22u);
  EXPECT_TRUE(t.record.on_direct);
  // The last totals are now 110 and 120. A plain unsigned 50 - 110 would wrap to a huge number, so
  // the difference is held at 0, and the path still changes.
  switch_traffic_path(t, {50, 50}, false);  // counters behind the last switch count as 0
  EXPECT_EQ(t.record.direct_tx, 0u);
  EXPECT_FALSE(t.record.on_direct);
}

// Starts with everything but the record and then changes one condition at a time, so each refusal
// has a single cause.
TEST(PathUpgradeTest, DataPlaneHandleOnlyForATurnPathWithARecord) {
  PunchOrRelayResult p;
  p.path = PathKind::Relay;
  p.transport = "udp4";
  p.relay_conn = std::make_shared<NullConn>();
  p.agent_relayed = addr("198.51.100.2:50000");
  p.traffic = std::make_shared<SharedTraffic>();
  p.turn_path = std::make_shared<SharedTurnPath>();
  EXPECT_FALSE(data_plane_handle(p)) << "empty record";
  // A default record is enough: only its presence is tested, not what it contains.
  p.turn_path->record.emplace();
  auto ctx = data_plane_handle(p);
  ASSERT_TRUE(ctx);
  // The relay peer is taken from the agent's relayed address in the result.
  EXPECT_EQ(ctx->relay_peer, addr("198.51.100.2:50000"));
  EXPECT_EQ(ctx->transport, "udp4");
  // The record is still there, so this refusal comes from the path kind alone.
  p.path = PathKind::Direct;
  EXPECT_FALSE(data_plane_handle(p));
}

TEST(PathUpgradeTest, SnapshotSortsFamiliesAndDropsRepeats) {
  auto s = sort_ip_snapshot({ip("fd00::2"), ip("10.0.0.9"), ip("10.0.0.1"), ip("fd00::1"), ip("10.0.0.9")});
  EXPECT_EQ(s, (std::vector<IpAddr>{ip("10.0.0.1"), ip("10.0.0.9"), ip("fd00::1"), ip("fd00::2")}));
}

}  // namespace
