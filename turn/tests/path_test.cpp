// The choice of a path: the secret, labels and reasons as tables, then punch_or_relay with its
// punch, QUIC connect and warm-up replaced by scripted ones on a manual clock.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <set>
#include <string>
#include <vector>

#include "dorv/runtime/runtime.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "support/null_conn.hpp"
#include "support/test_runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace dorv_turn;
using namespace std::chrono_literals;
using dorv_protocol::control::NatClass;
using ms = std::chrono::milliseconds;

// Dereferences without a check, so it is meant for literals that are known to parse.
SocketAddr addr(const char* text) { return *parse_socket_addr(text); }

// 22 characters of 6 bits hold the 128 bits of a 16-byte secret without padding: 21 characters
// carry 126 bits and the last one the remaining two.
TEST(DpSecret, RandomAndEncodedAs22Base64urlCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto text = encode_dp_secret(random_secret());
    ASSERT_EQ(text.size(), 22u) << text;
    for (char c : text) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << text;
    seen.insert(text);
  }
  // The set drops duplicates, so a single repeated secret among the 200 would make it smaller.
  EXPECT_EQ(seen.size(), 200u);
  DpSecret all_ones;
  all_ones.fill(0xFF);
  // 21 full groups of ones give '_' (63). The last two one bits are filled up with four zero bits,
  // 110000 = 48, which is 'w'.
  EXPECT_EQ(encode_dp_secret(all_ones), "_____________________w");
  EXPECT_EQ(encode_dp_secret(DpSecret{}), "AAAAAAAAAAAAAAAAAAAAAA");
}

TEST(PathLabels, TransportLabelsAndReasons) {
  struct L {
    TurnKind k;
    bool v6;
    const char* label;
  } labels[] = {{TurnKind::Udp, false, "udp4"},       {TurnKind::Udp, true, "udp6"},
                {TurnKind::Udp443, false, "udp443_4"}, {TurnKind::Udp443, true, "udp443_6"},
                {TurnKind::Tls, false, "tls4"},       {TurnKind::Tls, true, "tls6"}};
  for (const auto& l : labels) EXPECT_EQ(transport_label(l.k, l.v6), l.label);
  EXPECT_EQ(turn_kind(RelayTransport::Udp443), TurnKind::Udp443);
  EXPECT_EQ(turn_kind(RelayTransport::Tls), TurnKind::Tls);

  // The rows fix the precedence: forced TLS wins over the lab switch, and either switch wins over
  // missing candidates or a missing direct socket. Where an attempt is made, the reason is the one
  // to report if the punch then gets no answer.
  struct P {
    PathSwitches sw;
    bool cands, direct;
    const char* reason;
    bool attempt;
  } plans[] = {
      {{.force_tls = true, .start_on_turn = true}, true, true, "forced_tls", false},
      {{.force_tls = true}, true, true, "forced_tls", false},
      {{.start_on_turn = true}, true, true, "lab", false},
      {{}, false, true, "no_direct_cand", false},
      {{}, true, false, "no_direct_cand", false},
      {{}, true, true, "punch_timeout", true},
  };
  for (const auto& p : plans) {
    auto plan = plan_direct(p.sw, p.cands, p.direct);
    EXPECT_EQ(plan.reason, p.reason);
    EXPECT_EQ(plan.attempt, p.attempt) << p.reason;
  }

  using R = std::optional<std::string>;
  // In these rows only "punch_timeout" is refined, and a symmetric NAT on either side is enough
  // for it. "quic_timeout" stays even with symmetric NATs at both ends, because the punch had
  // already got through; an absent reason stays absent.
  struct F {
    R in;
    NatClass mine, agents;
    R out;
  } refine[] = {
      {std::nullopt, NatClass::SymRand, NatClass::SymRand, std::nullopt},
      {"punch_timeout", NatClass::SymSeq, NatClass::Nat, "symmetric_nat"},
      {"punch_timeout", NatClass::None, NatClass::SymRand, "symmetric_nat"},
      {"punch_timeout", NatClass::Cgnat, NatClass::Unknown, "punch_timeout"},
      {"quic_timeout", NatClass::SymSeq, NatClass::SymRand, "quic_timeout"},
      {"no_direct_cand", NatClass::SymSeq, NatClass::SymSeq, "no_direct_cand"},
  };
  for (const auto& f : refine) EXPECT_EQ(refine_fail_reason(f.in, f.mine, f.agents), f.out) << f.in.value_or("none");
}

// The variables belong to the whole process, so they are cleared first, whatever the caller's
// environment held, and cleared again at the end for the tests that follow.
TEST(PathLabels, SwitchesFromTheEnvironmentAreSetByPresence) {
  ::unsetenv("DORV_FORCE_TLS");
  ::unsetenv("DORV_LAB_START_ON_TURN");
  auto none = PathSwitches::from_env();
  EXPECT_FALSE(none.force_tls || none.start_on_turn);
  ::setenv("DORV_FORCE_TLS", "", 1);
  ::setenv("DORV_LAB_START_ON_TURN", "0", 1);
  // An empty value and "0" both switch the option on, since the value itself is not looked at.
  auto both = PathSwitches::from_env();
  EXPECT_TRUE(both.force_tls && both.start_on_turn);
  ::unsetenv("DORV_FORCE_TLS");
  ::unsetenv("DORV_LAB_START_ON_TURN");
}

// ---- punch_or_relay with scripted parts

rt::Runtime& runtime() { return dorv_test::one_worker_test_runtime(); }

// Blocks until the task is joined, so lambdas that capture locals by reference, as choose() does,
// do not outlive them.
template <class F>
void run(F f) {
  runtime().block_on(rt::spawn("test", f()).join()).value();
}

// Each post goes to the back of the executor's queue, so work that is already runnable gets its
// turn first. Twenty rounds let a chain of resumed coroutines reach its next timer before the
// manual clock moves; with too few, time would run ahead of the code under test.
asio::awaitable<void> settle() {
  for (int i = 0; i < 20; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

using dorv_test::NullConn;

// How the scripted QUIC connect on the direct connection behaves. The relay's connect succeeds in
// each script.
enum class Direct { Ok, Fails, Hangs };
// The defaults describe a punch that hears nothing and a relay that works, so an unchanged script
// ends on the relay with "punch_timeout". Each test changes just the fields it is about.
struct Script {
  PathSwitches sw;
  std::vector<SocketAddr> cands = {addr("203.0.113.5:4000")};
  bool direct_conn = true;
  // Adds a server-reflexive IPv6 address to the gathered ones, which lengthens the punch from one
  // second to three.
  bool srflx = false;
  std::optional<SocketAddr> punched;  // what the punch finds
  Direct direct = Direct::Ok;
  bool warmup_ok = true;
  TurnKind kind = TurnKind::Udp;
  SocketAddr agent_relayed = addr("198.51.100.2:50000");
};
struct Seen {
  // Starts as an error, so a choice that never delivered a result cannot pass for a success.
  dorv::Result<PunchOrRelayResult> result = dorv::Error("not run");
  int punches = 0;
  ms punch_timeout{};
  std::vector<SocketAddr> connects;
  // Manual-clock time at which the choice was seen to be finished, in steps of 10 ms.
  ms ended{};
};

// Runs punch_or_relay once against the script and records what it asked of its parts. All waiting
// is on the manual clock, so a case lasting seconds of simulated time needs hardly any real time.
Seen choose(Script s) {
  Seen seen;
  run([&]() -> asio::awaitable<void> {
    rt::ManualClock clock;
    const auto t0 = clock.now();
    auto relay = std::make_shared<NullConn>();
    // The two connections are told apart by pointer. Without a direct socket this is null, and a
    // connect on it would then fail the comparison with the relay below.
    auto direct = s.direct_conn ? std::make_shared<NullConn>() : nullptr;
    PathOps ops;
    ops.clock = &clock;
    ops.punch = [&](ms timeout, std::shared_ptr<DatagramConn> c, std::vector<SocketAddr> cands,
                    PunchToken) -> asio::awaitable<std::optional<SocketAddr>> {
      ++seen.punches;
      seen.punch_timeout = timeout;
      EXPECT_EQ(c, direct);
      EXPECT_EQ(cands, s.cands);
      // A successful punch takes 500 ms and a failed one its whole timeout, which makes the
      // reported punch time predictable.
      co_await clock.sleep_for(s.punched ? 500ms : timeout);
      co_return s.punched;
    };
    ops.connect = [&](std::shared_ptr<DatagramConn> c, SocketAddr peer, std::array<std::uint8_t, 32>,
                      std::shared_ptr<const RawKeyIdentity>) -> asio::awaitable<dorv::Result<QuicLink>> {
      seen.connects.push_back(peer);
      if (c == direct) {
        if (s.direct == Direct::Fails) co_return dorv::Error("TLS handshake failed: bad certificate");
        // One hour is far beyond the 20 s for which the clock is driven, so such a case finishes
        // only if the choice itself gives up on the handshake.
        if (s.direct == Direct::Hangs) co_await clock.sleep_for(1h);
      } else {
        EXPECT_EQ(c, relay);
      }
      co_return QuicLink{};
    };
    ops.warmup = [&](std::shared_ptr<DatagramConn> c, SocketAddr peer) -> asio::awaitable<dorv::Result<void>> {
      EXPECT_EQ(c, relay);
      EXPECT_EQ(peer, s.agent_relayed);
      // Three seconds is long enough to show whether the warm-up runs beside the direct attempt or
      // only after it.
      co_await clock.sleep_for(3s);
      if (!s.warmup_ok) co_return dorv::Error("TURN permission warmup failed (no packets from peer)");
      co_return dorv::Ok{};
    };
    PunchOrRelayInput in;
    in.relay_conn = relay;
    in.kind = s.kind;
    in.agent_relayed = s.agent_relayed;
    in.agent_candidates = s.cands;
    in.direct_conn = direct;
    if (s.srflx) in.gather.srflx6 = addr("[2001:db8::7]:4000");
    auto task = rt::spawn("choice", punch_or_relay(in, s.sw, ops));
    // Lets the task reach its first timer before time moves; otherwise the first advance would
    // pass before anything was waiting for it.
    co_await settle();
    // Time moves only here, 10 ms at a time, and stops at 20 s of simulated time.
    while (!task.is_finished() && clock.now() - t0 < 20s) {
      clock.advance(10ms);
      co_await settle();
    }
    seen.ended = std::chrono::duration_cast<ms>(clock.now() - t0);
    seen.result = co_await task.join();
  });
  return seen;
}

TEST(PunchOrRelay, EveryReasonOfTheChoice) {
  const SocketAddr v6peer = addr("[2001:db8::9]:4000");
  // The rows that expect no punch still script one that would succeed. If the choice tried the
  // direct path by mistake, the punch count and the path would both come out wrong.
  struct Case {
    const char* name;
    Script s;
    PathKind path;
    std::optional<std::string> reason;
    bool punched;
    const char* label;
  } cases[] = {
      {"forced TLS, with the lab switch too",
       {.sw = {.force_tls = true, .start_on_turn = true}, .punched = v6peer, .kind = TurnKind::Tls},
       PathKind::Relay, "forced_tls", false, "tls4"},
      {"lab switch alone", {.sw = {.start_on_turn = true}, .punched = v6peer}, PathKind::Relay, "lab", false, "udp4"},
      {"agent without candidates", {.cands = {}, .punched = v6peer}, PathKind::Relay, "no_direct_cand", false, "udp4"},
      {"no direct socket", {.direct_conn = false, .punched = v6peer}, PathKind::Relay, "no_direct_cand", false,
       "udp4"},
      {"punch without answer", {}, PathKind::Relay, "punch_timeout", true, "udp4"},
      {"direct connect fails", {.punched = v6peer, .direct = Direct::Fails}, PathKind::Relay, "quic_timeout", true,
       "udp4"},
      {"direct connect hangs",
       {.punched = v6peer, .direct = Direct::Hangs, .kind = TurnKind::Udp443,
        .agent_relayed = addr("[2001:db8::2]:50000")},
       PathKind::Relay, "quic_timeout", true, "udp443_6"},
      {"direct path over IPv6", {.punched = v6peer}, PathKind::Direct, std::nullopt, true, "udp6"},
      {"direct path over IPv4 even when the warm-up fails",
       {.punched = addr("192.0.2.8:4000"), .warmup_ok = false}, PathKind::Direct, std::nullopt, true, "udp4"},
  };
  for (auto& c : cases) {
    auto seen = choose(c.s);
    if (!seen.result.ok()) {
      ADD_FAILURE() << c.name << ": " << seen.result.error().joined();
      continue;
    }
    const auto& r = *seen.result;
    EXPECT_EQ(r.path, c.path) << c.name;
    EXPECT_EQ(r.reason, c.reason) << c.name;
    EXPECT_EQ(r.transport, c.label) << c.name;
    EXPECT_EQ(seen.punches, c.punched ? 1 : 0) << c.name;
    // The punch time is reported whenever a punch ran, including when the relay was chosen in the
    // end.
    EXPECT_EQ(r.punch_ms.has_value(), c.punched) << c.name;
    EXPECT_EQ(r.traffic->record.on_direct, c.path == PathKind::Direct) << c.name;
    if (c.path == PathKind::Relay) {
      // The last connect is the one that counts: after a failed direct try the list holds the
      // punched address first and the relayed one second.
      EXPECT_EQ(seen.connects.back(), c.s.agent_relayed) << c.name;
      ASSERT_TRUE(r.turn_path && r.turn_path->record) << c.name;
      EXPECT_EQ(r.turn_path->record->peer_candidates, c.s.cands) << c.name;
      EXPECT_EQ(r.agent_relayed, c.s.agent_relayed) << c.name;
    } else {
      // A direct result means no connect over the relay was ever tried, so a failing warm-up has
      // no effect on it.
      EXPECT_EQ(seen.connects.size(), 1u) << c.name;
      EXPECT_FALSE(r.turn_path) << c.name;
    }
  }
}

TEST(PunchOrRelay, PunchTimesAndTheQuicLimit) {
  // No server-reflexive address: a 1 s punch, reported in whole milliseconds.
  auto quiet = choose({});
  EXPECT_EQ(quiet.punch_timeout, 1000ms);
  EXPECT_EQ(quiet.result->punch_ms, 1000u);
  auto with_srflx = choose({.srflx = true});
  EXPECT_EQ(with_srflx.punch_timeout, 3000ms);
  EXPECT_EQ(with_srflx.result->punch_ms, 3000u);
  // A hung handshake is given up after 3 s: punch (500 ms) + 3 s, then the relay.
  auto hung = choose({.punched = addr("192.0.2.8:4000"), .direct = Direct::Hangs});
  ASSERT_TRUE(hung.result.ok());
  EXPECT_EQ(hung.result->punch_ms, 500u);
  // The upper bound shows that the warm-up overlaps the direct attempt. One after the other they
  // would take 0.5 + 3 + 3 = 6.5 s; started early, the 3 s warm-up is over before the handshake is
  // given up at 3.5 s.
  EXPECT_GE(hung.ended, 3500ms);
  EXPECT_LT(hung.ended, 4000ms);
}

TEST(PunchOrRelay, AWarmupFailureOnTheRelayPathFailsTheChoice) {
  // With the direct connect failing, the relay is all that is left, so the warm-up's error becomes
  // the result and its text arrives unchanged.
  auto seen = choose({.punched = addr("192.0.2.8:4000"), .direct = Direct::Fails, .warmup_ok = false});
  ASSERT_FALSE(seen.result.ok());
  EXPECT_EQ(seen.result.error().joined(), "TURN permission warmup failed (no packets from peer)");
  EXPECT_EQ(seen.connects.size(), 1u);  // the direct try only: no QUIC over an unopened relay
}

}  // namespace
