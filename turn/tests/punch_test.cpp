// The hole punch: its datagrams, address ranks, and the decision run on simulated time against
// scripted peers; then the driver between two loopback sockets.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <string>
#include <vector>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/punch.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Kind = Punch::Action::Kind;
using ms = std::chrono::milliseconds;

SocketAddr addr(const char* text) { return *parse_socket_addr(text); }

// Sixteen different bytes, so a token that is cut short or copied in the wrong order does not
// match.
const PunchToken kToken = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, std::span<const std::uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Builds the expected datagram from literals, independent of punch_probe, so a change of the wire
// format fails the tests even if both ends of the punch change together.
Bytes probe_bytes(const PunchToken& t = kToken) { return cat(bytes("DORV-PUNCH"), t); }
Bytes ack_bytes(const PunchToken& t = kToken) { return cat(bytes("DORV-ACK"), t); }

LocalNetworks lan() {
  LocalNetworks n;
  n.v4.emplace_back(asio::ip::make_address_v4("192.168.1.10"), asio::ip::make_address_v4("255.255.255.0"));
  n.v6.push_back(asio::ip::make_address_v6("2001:db8:1:2::5"));
  return n;
}

TEST(PunchWire, ProbeAndAcknowledgementBytes) {
  const auto probe = punch_probe(kToken);
  const auto ack = punch_ack(kToken);
  EXPECT_EQ(Bytes(probe.begin(), probe.end()), probe_bytes());
  EXPECT_EQ(Bytes(ack.begin(), ack.end()), ack_bytes());
  // A tag of 10 characters plus the 16-byte token, and for the acknowledgement a tag of 8 plus the
  // same token.
  EXPECT_EQ(probe_bytes().size(), 26u);
  EXPECT_EQ(ack_bytes().size(), 24u);
}

TEST(PunchRank, ByNetworkMembershipThenClass) {
  const std::vector<SocketAddr> cands = {addr("192.168.1.77:5000"), addr("10.1.2.3:5000"), addr("100.64.0.9:5000"),
                                         addr("203.0.113.9:5000"),  addr("127.0.0.1:5000"), addr("[fd00::1]:5000"),
                                         addr("[2001:db8:9::1]:5000"), addr("[fe80::1]:5000")};
  struct Case {
    const char* a;
    int rank;
  } cases[] = {
      {"192.168.1.77:5000", 6},      // on this machine's IPv4 network
      {"192.168.1.200:9", 6},        // not a candidate, but on a local network
      {"[2001:db8:1:2::99]:7", 6},   // same first 64 bits as a local IPv6 address
      {"10.1.2.3:5000", 5},          {"100.64.0.9:5000", 3}, {"203.0.113.9:5000", 2},
      {"127.0.0.1:5000", 1},         {"[fd00::1]:5000", 5},  {"[2001:db8:9::1]:5000", 4},
      {"[fe80::1]:5000", 1},
      {"10.1.2.3:5001", 1},          // another port of a candidate is not a candidate
      {"203.0.113.10:5000", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(punch_addr_rank(addr(c.a), cands, lan()), c.rank) << c.a;
}

// The result decides which peers count as being on the same network, so an entry wrongly kept here
// could raise a distant address to the top rank.
TEST(PunchRank, LocalNetworksSkipLoopbackLinkLocalAndOtherIpv6) {
  using F = dorv::platform::InterfaceAddr::Family;
  auto v4 = [](std::array<std::uint8_t, 4> ip, std::array<std::uint8_t, 4> mask, bool has = true) {
    dorv::platform::InterfaceAddr e;
    e.family = F::V4;
    std::copy(ip.begin(), ip.end(), e.ip.begin());
    std::copy(mask.begin(), mask.end(), e.netmask.begin());
    e.has_netmask = has;
    return e;
  };
  auto v6 = [](const char* text) {
    dorv::platform::InterfaceAddr e;
    e.family = F::V6;
    auto b = asio::ip::make_address_v6(text).to_bytes();
    std::copy(b.begin(), b.end(), e.ip.begin());
    return e;
  };
  auto nets = local_networks({v4({127, 0, 0, 1}, {255, 0, 0, 0}), v4({169, 254, 3, 4}, {255, 255, 0, 0}),
                              v4({10, 0, 0, 5}, {255, 255, 255, 0}, false), v4({172, 16, 5, 1}, {255, 255, 0, 0}),
                              v6("::1"), v6("fe80::1"), v6("fd12::1"), v6("2001:db8::1"), v6("3fff::1")});
  // Loopback, link-local and the entry without a netmask are dropped, which leaves 172.16.5.1.
  // Without a mask there is no telling how far a network reaches.
  ASSERT_EQ(nets.v4.size(), 1u);
  EXPECT_EQ(nets.v4[0].first.to_string(), "172.16.5.1");
  // ::1 and fe80::1 are left out; the unique-local fd12::1 and both remaining global-style
  // addresses are kept, in the order they were given.
  ASSERT_EQ(nets.v6.size(), 3u);
  EXPECT_EQ(nets.v6[0].to_string(), "fd12::1");
}

// A peer scripted as datagrams at fixed offsets from the start; `errors` makes every receive with
// nothing scripted fail at once.
struct Incoming {
  // Offset from the start of the punch. The entries must be in ascending order, since simulate()
  // looks only at the front of the queue.
  ms at;
  Bytes data;
  SocketAddr from;
};
struct Trace {
  std::vector<ms> rounds;                          // offsets of the probe rounds
  std::vector<std::pair<ms, SocketAddr>> acks;     // acknowledgements sent
  ms end{};
  std::optional<SocketAddr> best;
  std::optional<PunchHandover> handover;
};

// Plays the driver's part for Punch without sockets or sleeping: it carries out the action asked
// for, moves its own `now`, reports the outcome and receives the next action, until Done. Sending
// takes no simulated time, so the recorded offsets come purely from the punch's decisions.
Trace simulate(ms timeout, std::vector<SocketAddr> cands, std::deque<Incoming> in, bool errors = false,
               LocalNetworks nets = {}, bool hand_over = false) {
  const auto t0 = rt::Clock::time_point{} + 1h;
  Punch p(t0, timeout, std::move(cands), kToken, std::move(nets));
  // Has to be set before start(), as it changes how later datagrams are judged.
  if (hand_over) p.hand_over_on_traffic();
  auto now = t0;
  Trace tr;
  auto off = [&] { return std::chrono::duration_cast<ms>(now - t0); };
  auto a = p.start();
  for (int steps = 0; a.kind != Kind::Done; ++steps) {
    // A state machine that never reaches Done would hang the test; the cap turns that into a
    // failure.
    if (steps > 100000) {
      ADD_FAILURE() << "no end";
      break;
    }
    switch (a.kind) {
      case Kind::SendProbes:
        tr.rounds.push_back(off());
        a = p.probes_sent(now);
        break;
      case Kind::SendAck:
        tr.acks.emplace_back(off(), a.to);
        a = p.ack_sent(now);
        break;
      case Kind::Receive:
        // A datagram is delivered only if it is due within the current wait; otherwise the wait
        // runs out and the datagram stays queued for a later one.
        if (!in.empty() && t0 + in.front().at <= a.until) {
          // A datagram that came due while nothing was being received is delivered now, and time
          // never runs backwards.
          now = std::max(now, t0 + in.front().at);
          auto d = std::move(in.front());
          in.pop_front();
          a = p.datagram(now, d.data, d.from);
        } else if (errors) {
          // Time does not move on an error, as with a socket that fails immediately. If the punch
          // simply asked to receive again, this loop would run into the step limit.
          a = p.recv_error(now);
        } else {
          now = a.until;
          a = p.silence(now);
        }
        break;
      // During a pause nothing is read, so a scripted datagram stays queued; the end of the pause
      // is reported just like a wait that passed in silence.
      case Kind::Pause:
        EXPECT_GE(a.until, now);
        now = a.until;
        a = p.silence(now);
        break;
      case Kind::Done:
        break;
    }
  }
  tr.end = off();
  tr.best = a.best;
  tr.handover = p.handover();
  return tr;
}

// Under lan() both public addresses rank 2 as candidates, while kLan ranks 6.
const SocketAddr kPublic = addr("203.0.113.9:4000");
const SocketAddr kPublic2 = addr("198.51.100.7:4000");
const SocketAddr kLan = addr("192.168.1.77:4000");

// With nobody to probe, the first action is already Done, so the 3 s timeout is not waited out.
TEST(PunchDecision, EmptyCandidatesEndAtOnceWithoutProbes) {
  auto tr = simulate(3s, {}, {});
  EXPECT_TRUE(tr.rounds.empty());
  EXPECT_EQ(tr.end, 0ms);
  EXPECT_FALSE(tr.best);
}

TEST(PunchDecision, SilenceGivesRoundsEvery120MsUntilTheDeadline) {
  auto tr = simulate(1s, {kPublic}, {});
  EXPECT_FALSE(tr.best);
  // Rounds start at multiples of 120 ms while the deadline has not passed: the ninth at 8 * 120 =
  // 960 ms still fits into 1000, and a tenth at 1080 would not.
  ASSERT_EQ(tr.rounds.size(), 9u);  // 0, 120, ..., 960
  EXPECT_EQ(tr.rounds[1], 120ms);
  EXPECT_EQ(tr.rounds.back(), 960ms);
  EXPECT_EQ(tr.end, 1080ms);  // the last wait began before the deadline
}

// `end` is the earliest moment the punch may stop. Peers that are not on the same network hold it
// until the deadline, as a better address could still turn up; a same-network peer has the top
// rank, so it ends early.
TEST(PunchDecision, PeersAndTheirOutcome) {
  struct Case {
    const char* name;
    std::vector<SocketAddr> cands;
    std::deque<Incoming> in;
    std::optional<SocketAddr> best;
    ms end;
    std::size_t acks;
  } cases[] = {
      {"acknowledgement alone is enough", {kPublic}, {{300ms, ack_bytes(), kPublic}}, kPublic, 3000ms, 0},
      {"a probe is acknowledged at once", {kPublic}, {{50ms, probe_bytes(), kPublic}}, kPublic, 3000ms, 1},
      {"equal rank keeps the first heard",
       {kPublic, kPublic2},
       {{100ms, ack_bytes(), kPublic2}, {200ms, ack_bytes(), kPublic}},
       kPublic2, 3000ms, 0},
      {"a better rank replaces",
       {kPublic, kLan},
       {{100ms, ack_bytes(), kPublic}, {200ms, ack_bytes(), kLan}},
       kLan, 440ms, 0},
      {"same network at 50 ms ends at the first silence after 400 ms",
       {kLan},
       {{50ms, ack_bytes(), kLan}},
       kLan, 410ms, 0},
      {"wrong token, wrong length and an unknown tag count for nothing",
       {kPublic},
       {{10ms, ack_bytes(PunchToken{}), kPublic},
        {20ms, cat(ack_bytes(), Bytes{0}), kPublic},
        {30ms, probe_bytes(PunchToken{9}), kPublic},
        {40ms, cat(bytes("DORV-PUNCH"), std::span(kToken).first(15)), kPublic},
        {50ms, cat(bytes("DORV-PING"), kToken), kPublic}},
       std::nullopt, 3000ms, 0},
      {"a source outside the candidates ranks 1 but counts", {kPublic}, {{60ms, ack_bytes(), kPublic2}}, kPublic2,
       3000ms, 0},
  };
  for (auto& c : cases) {
    auto tr = simulate(3s, c.cands, c.in, false, lan());
    // In the better-rank case kLan is heard at 200 ms. That restarts the wait, so silence falls at
    // 320 and then 440 ms, the first one past the 400 ms mark; the same-network case goes 50, 170,
    // 290, 410.
    EXPECT_EQ(tr.best, c.best) << c.name;
    EXPECT_GE(tr.end, c.end) << c.name;
    // The time limit is looked at between waits, so one that began just before it may still run
    // its full length. Hence the margin of one kWait.
    EXPECT_LE(tr.end, c.end + Punch::kWait) << c.name;
    EXPECT_EQ(tr.acks.size(), c.acks) << c.name;
    if (!tr.acks.empty()) {
      EXPECT_EQ(tr.acks[0].first, 50ms) << c.name;  // before the next round at 170 ms
      EXPECT_EQ(tr.acks[0].second, kPublic);
      // The datagram at 50 ms restarted the 120 ms wait, which moves the second round from 120 to
      // 170 ms.
      EXPECT_EQ(tr.rounds[1], 170ms) << c.name;
    }
  }
}

// The device's punch ends when the operator's QUIC comes from an address that proved itself, and
// keeps that datagram; the operator's punch (no hand-over) ignores it and runs to its deadline.
TEST(PunchDecision, HandOverEndsAtThePeersFirstQuicDatagramFromAProvenAddress) {
  // The first byte has its top bits set as in a QUIC long header, so the datagram carries neither
  // punch tag.
  const Bytes quic = bytes("\xc0quic-initial");
  struct Case {
    const char* name;
    bool hand_over;
    std::deque<Incoming> in;
    ms end;
    std::optional<SocketAddr> best;
    bool handed_over;
  } cases[] = {
      {"proven address hands over", true, {{50ms, probe_bytes(), kPublic}, {200ms, quic, kPublic}}, 200ms, kPublic,
       true},
      {"proven by its acknowledgement", true, {{50ms, ack_bytes(), kPublic}, {90ms, quic, kPublic}}, 90ms, kPublic,
       true},
      {"an address never heard is ignored",
       true,
       {{50ms, probe_bytes(), kPublic}, {200ms, quic, kPublic2}},
       3000ms,
       kPublic,
       false},
      {"traffic before any probe is ignored", true, {{20ms, quic, kPublic}}, 3000ms, std::nullopt, false},
      {"the operator's punch never hands over",
       false,
       {{50ms, probe_bytes(), kPublic}, {200ms, quic, kPublic}},
       3000ms,
       kPublic,
       false},
  };
  for (auto& c : cases) {
    // Both public addresses are candidates here, so being a candidate is not enough for a
    // hand-over: in the third case kPublic2 is one, but it has sent no valid probe or
    // acknowledgement.
    auto tr = simulate(3s, {kPublic, kPublic2}, c.in, false, lan(), c.hand_over);
    EXPECT_GE(tr.end, c.end) << c.name;
    EXPECT_LE(tr.end, c.end + Punch::kWait) << c.name;
    EXPECT_EQ(tr.best, c.best) << c.name;
    ASSERT_EQ(tr.handover.has_value(), c.handed_over) << c.name;
    if (tr.handover) {
      EXPECT_EQ(tr.end, c.end) << c.name;  // at once, not after another wait
      EXPECT_EQ(tr.handover->from, kPublic);
      // The datagram has already been taken off the socket, so the punch must give it back whole
      // or QUIC would lose the peer's first flight.
      EXPECT_EQ(tr.handover->datagram, quic);
    }
  }
}

TEST(PunchDecision, JunkEvery50MsDoesNotOutliveTheDeadlineNorTriggerRounds) {
  std::deque<Incoming> junk;
  // The junk goes on to nearly 5 s, well past the 1 s deadline. A gap of 50 ms is shorter than the
  // 120 ms wait, so no wait ever passes in silence.
  for (ms t = 50ms; t < 5s; t += 50ms) junk.push_back({t, bytes("junk"), kPublic});
  auto tr = simulate(1s, {kPublic}, junk);
  EXPECT_FALSE(tr.best);
  EXPECT_EQ(tr.rounds.size(), 1u);  // datagrams keep the wait going, no new round
  EXPECT_LE(tr.end, 1000ms + Punch::kWait);
}

TEST(PunchDecision, ReceiveErrorsWaitOutTheWindowInsteadOfSpinning) {
  auto tr = simulate(1s, {kPublic}, {}, /*errors=*/true);
  // An error has to be followed by a pause for the rest of the window; recv_error() alone moves no
  // time in the simulation.
  ASSERT_EQ(tr.rounds.size(), 9u);  // the same pace as silence, not a round per failed receive
  for (std::size_t i = 1; i < tr.rounds.size(); ++i) EXPECT_EQ(tr.rounds[i] - tr.rounds[i - 1], 120ms);
  // A same-network peer heard once still ends the punch after 400 ms through errored waits.
  auto lan_tr = simulate(3s, {kLan}, {{50ms, ack_bytes(), kLan}}, true, lan());
  // The acknowledgement at 50 ms is remembered through the errors that follow, and the windows
  // after it end at 170, 290 and 410 ms, inside the 520 ms allowed below.
  EXPECT_EQ(lan_tr.best, kLan);
  EXPECT_LE(lan_tr.end, 400ms + Punch::kWait);
}

// ---- the driver between two loopback sockets

rt::Runtime& runtime() { return dorv_test::one_worker_test_runtime(); }

// The closure stays alive in this frame until the task is joined, which coroutine lambdas need
// because their captures live in the closure.
template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

// A plain loopback socket as a datagram connection.
class SocketConn final : public DatagramConn {
 public:
  explicit SocketConn(std::shared_ptr<UdpSocket> s) : s_(std::move(s)) {}
  asio::awaitable<dorv::Result<void>> connect(SocketAddr) override { co_return dorv::Ok{}; }
  // Reports the size only and drops the sender. The punch needs the source address, so it has to
  // use recv_from.
  asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto r = co_await s_->recv_from(buf);
    if (!r) co_return std::move(r).error();
    co_return r->size;
  }
  asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) override {
    co_return co_await s_->recv_from(buf);
  }
  asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    // The socket is never connected to a peer, so a send without an address is an error instead of
    // going to some default.
    co_return dorv::Error("no peer");
  }
  asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, SocketAddr to) override {
    co_return s_->send_to(d, to);
  }
  dorv::Result<SocketAddr> local_addr() const override { return s_->local_addr(); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  // Does nothing to the socket, which closes when the last shared pointer to it is gone.
  asio::awaitable<dorv::Result<void>> close() override { co_return dorv::Ok{}; }
  const std::type_info& type() const noexcept override { return typeid(SocketConn); }

 private:
  std::shared_ptr<UdpSocket> s_;
};

// Port 0 lets the system pick a free port, so tests running in parallel do not collide; the
// address is read back with local_addr().
asio::awaitable<std::shared_ptr<SocketConn>> loopback_conn() {
  asio::ip::udp::socket s(co_await asio::this_coro::executor, SocketAddr(asio::ip::address_v4::loopback(), 0));
  co_return std::make_shared<SocketConn>(std::make_shared<UdpSocket>(std::move(s)));
}

TEST(HolePunch, TwoLoopbackSocketsFindEachOtherAndSendTheExactBytes) {
  run([]() -> asio::awaitable<void> {
    auto a = co_await loopback_conn();
    auto b = co_await loopback_conn();
    const SocketAddr a_addr = *a->local_addr(), b_addr = *b->local_addr();
    // A closed port as a second candidate: its sends vanish, the punch goes on.
    auto dead = co_await loopback_conn();
    const SocketAddr dead_addr = *dead->local_addr();
    // This was the only holder of the socket, so its port is closed before the punch starts, while
    // its address stays in the list ahead of the real one.
    dead.reset();
    // (named lists: a braced list inside a coroutine's call trips up g++ 12)
    std::vector<SocketAddr> to_a{a_addr}, to_b{dead_addr, b_addr};
    const LocalNetworks no_networks;
    // The two punches have to overlap, each answering the other's probes. This one runs as a task
    // while the other is awaited in this coroutine, and it is joined before a and b go away.
    auto other = rt::spawn("b", hole_punch(1s, b, to_a, kToken, no_networks, rt::system_clock()));
    auto best = co_await hole_punch(1s, a, to_b, kToken, no_networks, rt::system_clock());
    auto their = co_await other.join();
    EXPECT_EQ(best, b_addr);
    EXPECT_TRUE(their.ok() && *their == a_addr);
  });
}

TEST(HolePunch, AWrongTokenIsNeverAnsweredAndEmptyCandidatesSendNothing) {
  run([]() -> asio::awaitable<void> {
    auto a = co_await loopback_conn();
    auto b = co_await loopback_conn();
    const SocketAddr a_addr = *a->local_addr(), b_addr = *b->local_addr();
    // b hears a's probes but with another token: no acknowledgement, nothing chosen either side.
    PunchToken other_token = kToken;
    // A difference of one bit in the last byte is enough, which shows that the whole token is
    // compared.
    other_token[15] ^= 1;
    std::vector<SocketAddr> to_a{a_addr}, to_b{b_addr}, none;
    const LocalNetworks no_networks;
    auto other = rt::spawn("b", hole_punch(500ms, b, to_a, other_token, no_networks, rt::system_clock()));
    EXPECT_FALSE(co_await hole_punch(500ms, a, to_b, kToken, no_networks, rt::system_clock()));
    auto their = co_await other.join();
    // Two levels are checked: the task itself ended normally, and the optional address it returned
    // is empty.
    EXPECT_TRUE(their.ok() && !*their);
    // The list is empty, so this returns without using its 3 s, unlike the 500 ms punches above,
    // which run to their end.
    EXPECT_FALSE(co_await hole_punch(3s, a, none, kToken, rt::system_clock()));
  });
}

// The device's punch against an operator that probes, then starts QUIC and sends more at once: the
// punch ends at the first QUIC datagram (a punch that read it as junk would have lost it) and
// gives it and what came after it, in order, for QUIC.
TEST(HolePunch, TheDevicesPunchHandsTheOperatorsFirstFlightsToQuic) {
  run([]() -> asio::awaitable<void> {
    auto device = co_await loopback_conn();
    // The operator is a bare socket, so the test decides exactly which datagrams are sent and in
    // what order.
    asio::ip::udp::socket op(co_await asio::this_coro::executor, SocketAddr(asio::ip::address_v4::loopback(), 0));
    const SocketAddr op_addr = op.local_endpoint(), device_addr = *device->local_addr();
    std::vector<SocketAddr> cands{op_addr};
    // Ten seconds is far more than the exchange needs; the punch is expected to end through the
    // traffic and not through its deadline.
    auto punch = rt::spawn("device", hole_punch_until_traffic(10s, device, cands, kToken));
    // The probe must come first: it proves the operator's address, and QUIC from an address that
    // has not proved itself would be ignored.
    co_await op.async_send_to(asio::buffer(probe_bytes()), device_addr, asio::use_awaitable);
    // The first literal is split after \xc0 because a hex escape takes in as many hex digits as
    // follow, and the 'f' of "first" is one. The 's' of "second" is not, so that literal can stay
    // whole.
    const Bytes first = bytes("\xc0" "first-flight"), second = bytes("\xc0second");
    co_await op.async_send_to(asio::buffer(first), device_addr, asio::use_awaitable);
    co_await op.async_send_to(asio::buffer(second), device_addr, asio::use_awaitable);
    auto got = co_await punch.join();
    if (!got.ok()) co_return;
    EXPECT_EQ(got->best, op_addr);
    // At least the datagram that ended the punch must be there; whether the second one is there
    // too depends on how far the reader had got.
    EXPECT_GE(got->unread.size(), 1u);
    if (got->unread.empty()) co_return;
    EXPECT_EQ(got->unread[0].datagram, first);
    EXPECT_EQ(got->unread[0].from, op_addr);
    // The second flight was either read by the punch's reader (then it follows) or is still queued
    // on the socket; it is never lost in between.
    if (got->unread.size() > 1) {
      EXPECT_EQ(got->unread[1].datagram, second);
    } else {
      // Not in the list, so it must still be waiting on the same socket, where QUIC would read it
      // next.
      Bytes buf(64);
      auto r = co_await device->recv_from(buf);
      EXPECT_TRUE(r.ok() && Bytes(buf.begin(), buf.begin() + static_cast<long>(r->size)) == second);
    }
  });
}

// The peer does not use the punch code at all, so this checks what really goes over the wire in
// both directions.
TEST(HolePunch, WireBytesSeenByAPlainPeer) {
  run([]() -> asio::awaitable<void> {
    auto a = co_await loopback_conn();
    asio::ip::udp::socket peer(co_await asio::this_coro::executor, SocketAddr(asio::ip::address_v4::loopback(), 0));
    const SocketAddr peer_addr = peer.local_endpoint();
    std::vector<SocketAddr> cands{peer_addr};
    auto punch = rt::spawn("a", hole_punch(1s, a, cands, kToken, LocalNetworks{}, rt::system_clock()));
    Bytes buf(64);
    SocketAddr from;
    auto n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(n)), probe_bytes());
    // Probe back: the acknowledgement comes to exactly this socket.
    co_await peer.async_send_to(asio::buffer(probe_bytes()), from, asio::use_awaitable);
    // Further probe rounds may already be queued ahead of the answer. They are skipped, and the
    // first datagram that is not a probe has to be the acknowledgement.
    for (;;) {
      n = co_await peer.async_receive_from(asio::buffer(buf), from, asio::use_awaitable);
      if (Bytes(buf.begin(), buf.begin() + static_cast<long>(n)) != probe_bytes()) break;
    }
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<long>(n)), ack_bytes());
    auto best = co_await punch.join();
    // The peer never acknowledged anything; its valid probe alone was enough for it to be chosen.
    EXPECT_TRUE(best.ok() && *best == peer_addr);
  });
}

}  // namespace

namespace {

// Every receive fails at once; sends are counted.
class FailingConn final : public DatagramConn {
 public:
  // Counts each send_to call, probes and acknowledgements alike. As nothing is ever received here,
  // there is nothing to acknowledge and the count is that of the probes.
  int sends = 0;
  asio::awaitable<dorv::Result<void>> connect(SocketAddr) override { co_return dorv::Ok{}; }
  asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return io_error("broken", kIoError);
  }
  // Fails without suspending for any length of time, so a driver that merely retried would spin
  // and send far more than its pace allows.
  asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t>) override {
    co_return io_error("broken", kIoError);
  }
  asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return dorv::Error("no peer");
  }
  asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> d, SocketAddr) override {
    ++sends;
    // Reports the full size as sent, which leaves the receive side as the one thing that goes
    // wrong.
    co_return d.size();
  }
  dorv::Result<SocketAddr> local_addr() const override { return SocketAddr(); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  asio::awaitable<dorv::Result<void>> close() override { co_return dorv::Ok{}; }
  const std::type_info& type() const noexcept override { return typeid(FailingConn); }
};

TEST(HolePunch, APersistentReceiveErrorKeepsTheRoundsAtTheirPace) {
  run([]() -> asio::awaitable<void> {
    auto conn = std::make_shared<FailingConn>();
    // With a single candidate each round is one send, so the number of sends equals the number of
    // rounds.
    std::vector<SocketAddr> cands{kPublic};
    const LocalNetworks no_networks;
    EXPECT_FALSE(co_await hole_punch(1s, conn, cands, kToken, no_networks, rt::system_clock()));
    // One round per 120 ms at most: nine in a second, not one per failed receive.
    EXPECT_GE(conn->sends, 1);
    // Rounds at 0, 120, ..., 960 ms make nine. The clock is the real one here, so a slow machine
    // may fit in fewer, which is why the lower bound is just one.
    EXPECT_LE(conn->sends, 9);
  });
}

}  // namespace
