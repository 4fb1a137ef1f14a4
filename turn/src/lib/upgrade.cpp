/*
 * Tries to move a live QUIC connection from its TURN relay to a direct path, and moves it back
 * when the direct path fails. A periodic loop watches the local addresses, the datagram counters
 * and a retry schedule; an attempt refreshes the candidates, offers them to the agent, punches and
 * then rebinds the endpoint. The path record and the traffic record are shared, each behind its
 * own mutex, and no lock is held across a suspension. The traffic record also tells the loop which
 * path is in use, so it changes only after a successful rebind.
 */
#include "dorv/turn/upgrade.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "dorv/common/log.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/punch.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/turn/turn_udp.hpp"

namespace dorv_turn {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "dorv_turn";
constexpr std::string_view kNetworkChange = "network_change";
constexpr std::string_view kDirectStalled = "direct_stalled";
constexpr std::chrono::milliseconds kAckWait{1000};
constexpr std::chrono::milliseconds kSrflxWait{1500};

void log_line(dorv::log::Level level, std::string message, std::vector<dorv::log::Field> fields = {}) {
  dorv::log::event(level, kTarget, message, std::move(fields));
}

bool family_v4(const IpAddr& a) { return a.is_v4(); }

}  // namespace

// Yields a context only when there is something to upgrade from: a path that is not direct, a live
// TURN record, a relay connection and the agent's relayed address. The record can disappear later,
// so later users check it again under the lock.
std::optional<UpgradeContext> data_plane_handle(const PunchOrRelayResult& p) {
  if (p.path == PathKind::Direct) return std::nullopt;
  if (!p.turn_path) return std::nullopt;
  {
    std::lock_guard lock(p.turn_path->mu);
    if (!p.turn_path->record) return std::nullopt;
  }
  if (!p.relay_conn || !p.agent_relayed) return std::nullopt;
  UpgradeContext ctx;
  ctx.transport = p.transport;
  ctx.relay_peer = *p.agent_relayed;
  ctx.endpoint = p.endpoint;
  ctx.connection = p.connection;
  ctx.traffic = p.traffic;
  ctx.relay_conn = p.relay_conn;
  ctx.shared = p.turn_path;
  ctx.secret = p.secret;
  return ctx;
}

// Gives the offset from the schedule's base time, not the gap since the last try. After 5, 30, 120
// and 600 s, index 4 gives 1 * 1800 + 600 = 2400 s and index 7 gives 7800 s. From index 8 on there
// are no more timed attempts, and only a network change can start one.
std::optional<std::chrono::seconds> upgrade_backoff(std::uint32_t index) {
  static constexpr std::chrono::seconds kEarly[] = {std::chrono::seconds(5), std::chrono::seconds(30),
                                                    std::chrono::seconds(120), std::chrono::seconds(600)};
  if (index < 4) return kEarly[index];
  if (index < 8) return std::chrono::seconds((index - 3) * 1800 + 600);
  return std::nullopt;
}

// Puts addresses in one fixed order without duplicates, IPv4 first, so that two snapshots can be
// compared with `!=` and a mere change in listing order does not look like a network change.
std::vector<IpAddr> sort_ip_snapshot(std::vector<IpAddr> addrs) {
  std::sort(addrs.begin(), addrs.end(), [](const IpAddr& a, const IpAddr& b) {
    if (a.is_v4() != b.is_v4()) return a.is_v4();
    if (a.is_v4()) return a.to_v4().to_uint() < b.to_v4().to_uint();
    return a.to_v6().to_bytes() < b.to_v6().to_bytes();
  });
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  return addrs;
}

asio::awaitable<std::vector<IpAddr>> local_ip_snapshot() {
  auto v4 = co_await local_ipv4_addrs();
  auto v6 = local_ipv6_addrs();
  v4.insert(v4.end(), v6.begin(), v6.end());
  co_return sort_ip_snapshot(std::move(v4));
}

// Books the bytes since the last switch to the path being left, then moves the marks. On the relay
// with a mark of 1000 and a total of 5000 sent, `turn_tx` grows by 4000 and the mark becomes 5000.
void switch_traffic_path(SharedTraffic& traffic, QuicConnectionHandle::UdpTotals totals, bool to_direct) {
  std::lock_guard lock(traffic.mu);
  auto& t = traffic.record;
  // Nothing is booked when the path stays the same; those bytes remain pending until a real
  // switch.
  if (t.on_direct == to_direct) return;
  // A total below the mark counts as zero, since the unsigned subtraction would otherwise wrap to
  // a huge number.
  const std::uint64_t dtx = totals.sent_bytes > t.last_tx ? totals.sent_bytes - t.last_tx : 0;
  const std::uint64_t drx = totals.received_bytes > t.last_rx ? totals.received_bytes - t.last_rx : 0;
  if (t.on_direct) {
    t.direct_tx += dtx;
    t.direct_rx += drx;
  } else {
    t.turn_tx += dtx;
    t.turn_rx += drx;
  }
  t.last_tx = totals.sent_bytes;
  t.last_rx = totals.received_bytes;
  t.on_direct = to_direct;
}

UpgradeOps UpgradeOps::real() {
  UpgradeOps ops;
  ops.punch = [](std::chrono::milliseconds t, std::shared_ptr<DatagramConn> c, std::vector<SocketAddr> cands,
                 PunchToken token) { return hole_punch(t, std::move(c), std::move(cands), token); };
  // This lambda is a coroutine, so it takes its arguments by value and captures nothing: the
  // parameters live in the coroutine frame across the waits, whereas captures would depend on the
  // lambda object.
  ops.rebind = [](std::shared_ptr<QuicEndpointHandle> endpoint, std::shared_ptr<DatagramConn> conn, SocketAddr peer,
                  std::optional<SocketAddr> recv_source) -> asio::awaitable<dorv::Result<void>> {
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    // The pumps run where the endpoint runs.
    if (auto* q = dynamic_cast<quic::QuicEndpoint*>(endpoint.get())) ex = q->executor();
    auto io = TurnUdp::as_datagram_io(turn_relay_path(ex, std::move(conn), peer, recv_source));
    co_return co_await endpoint->rebind(std::move(io));
  };
  ops.fresh_srflx = [](std::shared_ptr<TurnClient> client) { return client->send_binding_request(); };
  ops.ipv4_addrs = [] { return local_ipv4_addrs(); };
  ops.ipv6_addrs = [] { return local_ipv6_addrs(); };
  ops.clock = &dorv::rt::system_clock();
  return ops;
}

// The caller must keep the referenced context, callback and operations alive until this finishes.
// When the rebind is refused, nothing is reported and the traffic record still says direct.
asio::awaitable<void> back_to_relay(const UpgradeContext& ctx, const std::function<void(PathReport)>& report,
                                    std::string reason, std::uint32_t attempts, const UpgradeOps& ops) {
  // The record moves to the relay only once QUIC has: a refused move leaves QUIC, and so the
  // bytes, on the direct path.
  const auto totals = ctx.connection->udp_totals();
  auto moved = co_await ops.rebind(ctx.endpoint, ctx.relay_conn, ctx.relay_peer, std::nullopt);
  if (!moved.ok()) {
    log_line(dorv::log::Level::warn, "upgrade: could not move back to the relay: " + moved.error().joined());
    co_return;
  }
  switch_traffic_path(*ctx.traffic, totals, false);
  log_line(dorv::log::Level::info, "operator: back on the TURN relay", {{"relay", format_socket_addr(ctx.relay_peer)}});
  report(PathReport{ctx.transport, std::move(reason), attempts, false});
}

namespace {

// Fresh host addresses with the gathered ports, a fresh server-reflexive address when the TURN
// server gives one, the family switch; written back to the record, and this side's candidates
// without the relay.
asio::awaitable<std::vector<pc::Candidate>> refresh_addresses(const UpgradeContext& ctx, const UpgradeOps& ops,
                                                              dorv::rt::Clock& clock) {
  // Works on copies, because the address queries below suspend and the mutex must not be held
  // meanwhile.
  std::optional<GatherAddrs> gather;
  std::shared_ptr<TurnClient> client;
  {
    std::lock_guard lock(ctx.shared->mu);
    if (ctx.shared->record) {
      gather = ctx.shared->record->gather;
      client = ctx.shared->record->turn_client;
    }
  }
  // Without a record there is nothing to offer; `attempt` goes on with an empty list and then
  // fails on its own check of the record.
  if (!gather) co_return std::vector<pc::Candidate>{};
  std::optional<std::uint16_t> port4, port6;
  // The direct socket keeps its ports when the host's addresses change, so the first gathered port
  // of each family is reused. A family with no gathered address is left out.
  for (const auto& a : gather->direct_addrs) {
    if (a.address().is_v4() && !port4) port4 = a.port();
    if (a.address().is_v6() && !port6) port6 = a.port();
  }
  std::vector<SocketAddr> list;
  if (port4) {
    auto v4 = co_await ops.ipv4_addrs();
    for (const auto& ip : v4) list.emplace_back(ip, *port4);
  }
  if (port6) {
    for (const auto& ip : ops.ipv6_addrs()) {
      // Flow information and scope id 0.
      list.emplace_back(boost::asio::ip::address_v6(ip.to_v6().to_bytes()), *port6);
    }
  }
  if (client) {
    // Whichever ends first wins, so a silent TURN server costs at most `kSrflxWait`. Only the IPv4
    // reflexive address is refreshed here.
    auto asked = co_await (ops.fresh_srflx(client) || clock.sleep_for(kSrflxWait));
    if (asked.index() == 0 && std::get<0>(asked).ok()) {
      gather->srflx4 = *std::get<0>(asked);
    } else {
      log_line(dorv::log::Level::debug, "upgrade: no fresh server-reflexive address; keeping the old one");
    }
  }
  // On a host without address translation the reflexive address can equal a host address, and it
  // is then not listed twice.
  for (const auto* s : {&gather->srflx4, &gather->srflx6})
    if (*s && std::find(list.begin(), list.end(), **s) == list.end()) list.push_back(**s);
  gather->direct_addrs = std::move(list);
  if (const char* fam = std::getenv("DORV_DIRECT_FAMILY")) {
    const std::string_view f(fam);
    // Values other than `4` and `6` are ignored. The other family's reflexive address is cleared
    // too, since it is passed on separately from the list.
    if (f == "4" || f == "6") {
      const bool keep_v4 = f == "4";
      std::erase_if(gather->direct_addrs, [&](const SocketAddr& a) { return family_v4(a.address()) != keep_v4; });
      if (keep_v4) gather->srflx6.reset();
      else gather->srflx4.reset();
    }
  }
  {
    std::lock_guard lock(ctx.shared->mu);
    // The record may have gone during the waits, so it is updated only if it still exists.
    if (ctx.shared->record) ctx.shared->record->gather = *gather;
  }
  GatherResult g;
  g.direct_addrs = gather->direct_addrs;
  g.relayed_addr = gather->relayed_addr;
  g.srflx4 = gather->srflx4;
  g.srflx6 = gather->srflx6;
  g.relay_tls = gather->relay_tls;
  auto cands = local_candidates(g);
  std::erase_if(cands, [](const pc::Candidate& c) { return c.k == pc::CandidateKind::Relay; });
  co_return cands;
}

// What the loop remembers between ticks. `base` is the zero point of the retry schedule;
// `backoff_index` restarts on leaving the direct path, but `attempts` never does, so the attempt
// limit covers the task's whole life.
struct TaskState {
  std::uint32_t attempts = 0;
  std::uint32_t backoff_index = 0;
  dorv::rt::Clock::time_point base;
  dorv::rt::Clock::time_point next_addr_check;
  std::vector<IpAddr> addrs;
  // Zero means that no baseline has been taken on the current direct path.
  std::uint64_t seen_recv = 0;
  std::optional<dorv::rt::Clock::time_point> stall_since;
  // The sent count when the silence began, which tells a dead path from an idle one.
  std::uint64_t sent_at_stall = 0;
  std::chrono::seconds stall_limit{12};

  void reset_stall(const UpgradePolicy& policy) {
    seen_recv = 0;
    stall_since.reset();
    stall_limit = policy.stall_after;
  }
};

// Punch and move QUIC onto the punched path: the working address, or why not.
asio::awaitable<dorv::Result<SocketAddr>> attempt(const UpgradeContext& ctx, UpgradeHooks& hooks,
                                                  const UpgradeOps& ops, dorv::rt::Clock& clock) {
  auto candidates = co_await refresh_addresses(ctx, ops, clock);
  auto acked = hooks.send_candidates(std::move(candidates));
  // The acknowledgement is helpful but not required: after `kAckWait` the punch goes ahead anyway.
  auto waited = co_await (std::move(acked) || clock.sleep_for(kAckWait));
  if (waited.index() == 1)
    log_line(dorv::log::Level::debug, "upgrade: no ack from the agent in time; punching unprimed");

  std::shared_ptr<DatagramConn> direct;
  std::vector<SocketAddr> peers;
  bool has_srflx = false;
  {
    // Read only now, after the waits, so the punch uses the record's current socket and peer
    // candidates.
    std::lock_guard lock(ctx.shared->mu);
    if (!ctx.shared->record) co_return dorv::Error("nothing to upgrade (already direct)");
    direct = ctx.shared->record->direct_socket;
    peers = ctx.shared->record->peer_candidates;
    has_srflx = ctx.shared->record->has_srflx;
  }
  if (!direct) co_return dorv::Error("upgrade punch found no direct path");
  // A server-reflexive address allows the punch three seconds instead of one.
  const auto budget = has_srflx ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(1000);
  auto found = co_await ops.punch(budget, direct, std::move(peers), ctx.secret);
  if (!found) co_return dorv::Error("upgrade punch found no direct path");

  // The record names the direct path only once QUIC runs there: a refused rebind leaves the
  // bytes booked to the relay they still travel over.
  const auto totals = ctx.connection->udp_totals();
  auto moved = co_await ops.rebind(ctx.endpoint, direct, *found, ctx.relay_peer);
  if (!moved.ok()) co_return std::move(moved).error();
  switch_traffic_path(*ctx.traffic, totals, true);
  log_line(dorv::log::Level::info, "operator: upgraded TURN → direct", {{"working", format_socket_addr(*found)}});
  co_return *found;
}

}  // namespace

asio::awaitable<void> path_upgrade(UpgradeContext ctx, UpgradeHooks hooks, UpgradePolicy policy) {
  co_await path_upgrade(std::move(ctx), std::move(hooks), policy, UpgradeOps::real());
}

asio::awaitable<void> path_upgrade(UpgradeContext ctx, UpgradeHooks hooks, UpgradePolicy policy, UpgradeOps ops) {
  // Operations without a clock fall back to the system clock.
  auto& clock = ops.clock ? *ops.clock : dorv::rt::system_clock();
  TaskState s;
  s.base = clock.now();
  // Taken before the first tick, so the first periodic check has something to compare with.
  s.addrs = co_await hooks.local_addrs();
  s.next_addr_check = clock.now() + policy.addr_check;
  s.reset_stall(policy);

  // Leaves the direct path for the relay and starts the schedule again from its first step.
  auto leave_direct = [&](std::string_view reason, dorv::rt::Clock::time_point now) -> asio::awaitable<void> {
    log_line(dorv::log::Level::warn, "upgrade: leaving the direct path (" + std::string(reason) + ")");
    std::string why(reason);
    auto back = back_to_relay(ctx, hooks.report_path, std::move(why), s.attempts, ops);
    co_await std::move(back);
    s.base = now;
    s.backoff_index = 0;
  };

  for (;;) {
    // The closing of the connection is the loop's only normal exit.
    auto ticked = co_await (ctx.connection->wait_closed() || clock.sleep_for(policy.tick));
    if (ticked.index() == 0) co_return;
    const auto now = clock.now();
    bool network_changed = false;
    if (now >= s.next_addr_check) {
      s.next_addr_check = now + policy.addr_check;
      auto snapshot = co_await hooks.local_addrs();
      network_changed = snapshot != s.addrs;
      // The new snapshot is stored at once, so one change is acted on once even if the attempt it
      // triggers fails.
      s.addrs = std::move(snapshot);
      if (network_changed) log_line(dorv::log::Level::info, "upgrade: the local network changed");
    }

    bool on_direct = false;
    {
      std::lock_guard lock(ctx.traffic->mu);
      on_direct = ctx.traffic->record.on_direct;
    }
    bool stalled = false;
    if (on_direct) {
      const auto counts = ctx.connection->udp_counts();
      // New arrivals, or the first look after a reset, set the baseline and clear any stall.
      if (counts.received > s.seen_recv || s.seen_recv == 0) {
        s.seen_recv = counts.received;
        s.stall_since.reset();
      } else if (!s.stall_since) {
        s.stall_since = now;
        s.sent_at_stall = counts.sent;
      } else {
        // Silence alone is not a stall; something must also have been sent since it began. If 80
        // datagrams had been sent when the silence started, the path counts as stalled once the
        // count passes 80 and `stall_limit` has gone by.
        stalled = counts.sent > s.sent_at_stall && now - *s.stall_since >= s.stall_limit;
      }
    }
    const auto delay = upgrade_backoff(s.backoff_index);
    // Measured from `base`: with index 1, an attempt is due 30 s after the base, however long the
    // first one took.
    const bool due = delay && now >= s.base + *delay;
    const bool may_try = s.attempts < policy.max_attempts;

    if (on_direct) {
      // After a network change a new direct path is tried first, and the relay is used if that
      // fails. With no attempts left, the connection goes straight to the relay.
      if (network_changed && may_try) {
        s.attempts += 1;
        auto r = co_await attempt(ctx, hooks, ops, clock);
        if (r.ok()) {
          s.reset_stall(policy);
          hooks.report_path(PathReport{transport_label(TurnKind::Udp, r->address().is_v6()), std::nullopt, s.attempts, true});
        } else {
          log_line(dorv::log::Level::debug, "upgrade: re-punch after a network change failed: " + r.error().joined());
          std::string why(kNetworkChange);
          auto back = back_to_relay(ctx, hooks.report_path, std::move(why), s.attempts, ops);
          co_await std::move(back);
          // Restarts the schedule from this tick's time, so the next timed try is due 5 s after it
          // if attempts remain.
          s.base = now;
          s.backoff_index = 0;
        }
      } else if (network_changed) {
        auto leave = leave_direct(kNetworkChange, now);
        co_await std::move(leave);
      } else if (stalled) {
        auto leave = leave_direct(kDirectStalled, now);
        co_await std::move(leave);
      }
      continue;
    }
    if (may_try && (network_changed || due)) {
      s.attempts += 1;
      // Advanced before the result is known, so a failure waits for the next step. An attempt
      // caused only by a network change uses up an attempt but no schedule step.
      if (due) s.backoff_index += 1;
      auto r = co_await attempt(ctx, hooks, ops, clock);
      if (r.ok()) {
        s.reset_stall(policy);
        hooks.report_path(PathReport{transport_label(TurnKind::Udp, r->address().is_v6()), std::nullopt, s.attempts, true});
      } else {
        log_line(dorv::log::Level::debug,
                 "upgrade attempt " + std::to_string(s.attempts) + " failed: " + r.error().joined());
        hooks.report_path(PathReport{ctx.transport, std::nullopt, s.attempts, false});
      }
    }
  }
}

}  // namespace dorv_turn
