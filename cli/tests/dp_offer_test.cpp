// The data-plane offer exchange on a manual clock (three identical offers 2.5 s apart, a late
// answer taken by a later attempt, refusals and their reason codes), the reduction of an answer's
// candidates, and the UDP-blocked verdict through the states of `udp-state.json`.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>
#include <fstream>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/session/dp_offer.hpp"
#include "dorv/session/dp_transport.hpp"
#include "dorv/session/relay.hpp"
#include "support/test_runtime.hpp"
#include "dorv/session/udp_state.hpp"

namespace {

namespace op = dorv_session;
namespace pc = dorv_protocol::control;
namespace rt = dorv::rt;
using namespace std::chrono_literals;
using boost::asio::awaitable;
using Msg = pc::ControlMessage;

rt::Runtime& runtime() { return dorv_test::driven_test_runtime(); }

// Udp is the default, so a test names the transport only when it means Tls. The last field is 1
// for every candidate, so no choice in these tests can rest on it.
pc::Candidate cand(std::string a, pc::CandidateKind k, pc::CandidateTransport tp = pc::CandidateTransport::Udp) {
  return pc::Candidate{std::move(a), k, tp, 1};
}

// The sid and gen decide whether an exchange accepts the answer. The NAT class is fixed, and the
// reduction test expects it back unchanged.
Msg::DpAnswer answer(std::string sid, std::uint32_t gen, std::vector<pc::Candidate> cands) {
  Msg::DpAnswer a;
  a.sid = std::move(sid);
  a.gen = gen;
  a.candidates = std::move(cands);
  a.done = true;
  a.env.nat = pc::NatClass::Nat;
  return a;
}

// A relay connection whose peer is the test: messages fed on the manual clock, sends recorded.
class FakeLink final : public op::SignalLink {
 public:
  // The channel is unbounded, so feed can't fail for lack of room. The clock is kept by reference
  // and must outlive the link.
  explicit FakeLink(rt::ManualClock& clock) : clock_(clock), in_(rt::Channel<std::optional<op::WsMessage>>::unbounded()) {}
  void feed(const Msg& m) {
    std::optional<op::WsMessage> item(op::WsMessage{op::WsMessage::Kind::binary, pc::encode_message(m)});
    (void)in_->try_send(item);
  }
  // Closing the channel stands for the relay hanging up; recv_until then reports an empty message.
  void end() { in_->close(); }
  awaitable<dorv::Result<void>> send(std::vector<std::uint8_t> data) override {
    // Each send is stamped with manual time, so the gaps between offers can be checked exactly.
    sent.emplace_back(clock_.now(), std::move(data));
    co_return dorv::Result<void>();
  }
  awaitable<op::RelayInbox::Next> recv_until(rt::Clock::time_point deadline) override {
    using namespace boost::asio::experimental::awaitable_operators;
    // A message already queued is taken before the deadline is looked at, so it is delivered even
    // if the time has run out as well.
    if (auto waiting = in_->try_recv()) co_return op::RelayInbox::Next(std::move(*waiting));
    // The first of the two to finish wins and the other is cancelled: index 0 is the channel,
    // index 1 the deadline.
    auto r = co_await (in_->recv() || clock_.sleep_until(deadline));
    if (r.index() == 1) co_return op::RelayInbox::Next(op::RelayInbox::Elapsed{});
    auto item = std::get<0>(std::move(r));
    // An empty outer optional means the channel is closed. It becomes a Next with no message,
    // unlike Elapsed, which leads to another attempt.
    if (!item) co_return op::RelayInbox::Next(std::optional<op::WsMessage>());
    co_return op::RelayInbox::Next(std::move(*item));
  }
  rt::Clock& clock() override { return clock_; }

  std::vector<std::pair<rt::Clock::time_point, std::vector<std::uint8_t>>> sent;

 private:
  rt::ManualClock& clock_;
  std::shared_ptr<rt::Channel<std::optional<op::WsMessage>>> in_;
};

Msg::DpOffer offer(std::string sid, std::uint32_t gen) {
  Msg::DpOffer o;
  o.sid = std::move(sid);
  o.gen = gen;
  o.secret = "AAAAAAAAAAAAAAAAAAAAAA";
  o.service = "ssh";
  o.operator_key = "key";
  o.done = true;
  return o;
}

// Runs one exchange; `script` feeds the link at the manual times it chooses.
struct Exchange {
  // The order of these members matters: link keeps a reference to clock and t0 reads it, so clock
  // must be built first.
  rt::ManualClock clock;
  FakeLink link{clock};
  // Stays empty until the exchange ends, so a test can tell "still waiting" from a failure.
  std::optional<dorv::Result<op::TurnAnswer>> result;
  rt::Clock::time_point t0 = clock.now();

  void start(std::uint32_t gen = 0) {
    rt::Runtime& driven = runtime();  // built before the first spawn
    // The lambda captures nothing on purpose: parameters are copied into the coroutine's frame,
    // while captures would die with the lambda when start returns. The Exchange itself must
    // outlive the task.
    auto body = [](Exchange* self, std::uint32_t g) -> awaitable<void> {
      auto o = offer("s1", g);
      auto r = co_await op::exchange_dp_offer(self->link, std::move(o), false);
      self->result.emplace(std::move(r));
    };
    auto t = rt::spawn("exchange", body(this, gen));
    (void)t;
    // Runs the task up to its first wait, so one offer has been sent when start returns.
    driven.run_until_idle();
  }
  void advance(rt::Clock::duration d) {
    // Moving the clock only makes sleepers due; the run that follows lets them act before the test
    // looks.
    clock.advance(d);
    runtime().run_until_idle();
  }
};

TEST(OfferExchange, SilenceGivesThreeIdenticalOffersTwoAndAHalfSecondsApartThenNoAnswer) {
  Exchange x;
  x.start();
  ASSERT_EQ(x.link.sent.size(), 1u);
  // One millisecond short of the interval nothing may be sent; the next millisecond brings the
  // second offer.
  x.advance(2499ms);
  EXPECT_EQ(x.link.sent.size(), 1u);
  x.advance(1ms);
  EXPECT_EQ(x.link.sent.size(), 2u);
  x.advance(2500ms);
  EXPECT_EQ(x.link.sent.size(), 3u);
  EXPECT_FALSE(x.result);
  // The third offer gets its full wait too: sends at 0, 2500 and 5000 ms, failure at 7500 ms.
  x.advance(2500ms);
  ASSERT_TRUE(x.result);
  ASSERT_FALSE(x.result->ok());
  EXPECT_EQ(x.result->error().joined(), "no dp_answer after retries: no_answer");
  EXPECT_EQ(op::setup_failure_reason(x.result->error()), "no_answer");
  ASSERT_EQ(x.link.sent.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(x.link.sent[i].first - x.t0, i * 2500ms);
    // The bytes must be equal, sid and gen included, so that an answer to any of the three fits
    // the exchange.
    EXPECT_EQ(x.link.sent[i].second, x.link.sent[0].second);
  }
  auto f = pc::peek_frame(x.link.sent[0].second);
  ASSERT_TRUE(f.ok());
  auto m = pc::decode_message(f->payload);
  ASSERT_TRUE(m.ok() && m->is<Msg::DpOffer>());
}

TEST(OfferExchange, ALateAnswerIsTakenByTheSecondAttemptAndOthersAreDiscarded) {
  Exchange x;
  x.start();
  // This is 100 ms into the second attempt, so the first wait has already run out.
  x.advance(2600ms);
  ASSERT_EQ(x.link.sent.size(), 2u);
  // Another gen, another sid, an error about another message, a dp_close of another session.
  x.link.feed(Msg(answer("s1", 1, {cand("192.0.2.9:5", pc::CandidateKind::Relay)})));
  // Both sid and gen must match: the answer before this one has the right sid with gen 1, this one
  // the right gen with sid "s2".
  x.link.feed(Msg(answer("s2", 0, {cand("192.0.2.9:5", pc::CandidateKind::Relay)})));
  Msg::Error other;
  other.code = pc::ErrorCode::Malformed;
  // An error that refers to another message type is not about the offer and must not end the
  // exchange.
  other.reference = pc::ErrorRef{"dp_candidates", std::nullopt};
  x.link.feed(Msg(other));
  x.link.feed(Msg(Msg::DpClose{"s2", "bye", std::nullopt}));
  runtime().run_until_idle();
  EXPECT_FALSE(x.result);
  x.link.feed(Msg(answer("s1", 0, {cand("192.0.2.9:5", pc::CandidateKind::Relay)})));
  runtime().run_until_idle();
  ASSERT_TRUE(x.result && x.result->ok());
  EXPECT_EQ((*x.result)->relay.port(), 5);
  // Still two offers: the discarded messages neither ended the wait nor caused a new send.
  EXPECT_EQ(x.link.sent.size(), 2u);
}

TEST(OfferExchange, RefusalsEndAtOnceWithTheirReasonCodes) {
  struct Case {
    Msg message;
    std::string text;
    std::string code;
  };
  auto error = [](pc::ErrorCode c, std::optional<std::string> message, bool with_ref) {
    Msg::Error e;
    e.code = c;
    e.message = std::move(message);
    // The reference names dp_offer but a foreign sid, and the error still counts as a refusal: the
    // message type decides. An error with no reference counts as well.
    if (with_ref) e.reference = pc::ErrorRef{"dp_offer", std::string("other-sid")};
    return Msg(e);
  };
  // Rate limiting has no reason code of its own and falls back to "setup_failed". The error's
  // message text is added only when there is one.
  const std::vector<Case> cases = {
      {error(pc::ErrorCode::RateLimited, "slow down", true), "data-plane offer refused: RateLimited: slow down",
       "setup_failed"},
      {error(pc::ErrorCode::RateLimited, std::nullopt, false), "data-plane offer refused: RateLimited", "setup_failed"},
      {error(pc::ErrorCode::OfferRejectedAuthz, std::nullopt, true), "data-plane offer refused: OfferRejectedAuthz",
       "offer_rejected_authz"},
      {error(pc::ErrorCode::AgentOffline, std::nullopt, false), "data-plane offer refused: AgentOffline", "agent_offline"},
      {Msg(Msg::DpClose{"s1", "busy", std::nullopt}), "data-plane offer refused: the agent said busy", "agent_refused"},
      {Msg(Msg::AgentOffline{}), "data-plane offer refused: the agent went offline", "agent_offline"},
  };
  for (const auto& c : cases) {
    Exchange x;
    x.start();
    x.link.feed(c.message);
    runtime().run_until_idle();
    ASSERT_TRUE(x.result) << c.text;
    ASSERT_FALSE(x.result->ok());
    EXPECT_EQ(x.result->error().message(), c.text);
    EXPECT_EQ(op::setup_failure_reason(x.result->error()), c.code) << c.text;
    // A refusal is final: no second offer follows it.
    EXPECT_EQ(x.link.sent.size(), 1u);
  }
}

TEST(OfferExchange, AClosedConnectionEndsTheWait) {
  Exchange x;
  x.start();
  x.link.end();
  // The clock has not moved, so it is the close that ends the wait, not a deadline.
  runtime().run_until_idle();
  ASSERT_TRUE(x.result && !x.result->ok());
  EXPECT_EQ(x.result->error().message(), "websocket closed during TURN signaling");
  EXPECT_EQ(op::setup_failure_reason(x.result->error()), "setup_failed");
}

TEST(AnswerReduction, KeepsUsableUdpCandidatesAndExactlyOneRelay) {
  using K = pc::CandidateKind;
  using T = pc::CandidateTransport;
  // The ports 1 to 8 serve as labels. Dropped from the peer list are 2 (a host name), 3 (unknown
  // kind), 4 (TLS) and 8 (the relay).
  auto r = op::reduce_answer(answer("s", 0, {cand("10.0.0.1:1", K::Host), cand("host.example:2", K::Host),
                                             cand("10.0.0.3:3", K::Unknown), cand("10.0.0.4:4", K::Host, T::Tls),
                                             cand("198.51.100.1:5", K::Srflx), cand("198.51.100.2:6", K::Srflx),
                                             cand("[2001:db8::1]:7", K::Srflx), cand("203.0.113.1:8", K::Relay, T::Tls)}));
  ASSERT_TRUE(r.ok()) << r.error().joined();
  std::vector<std::uint16_t> ports;
  for (const auto& a : r->peer_candidates) ports.push_back(a.port());
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{1, 5, 6, 7}));
  // Of two IPv4 srflx candidates, ports 5 and 6, the later one is kept here, though both stay in
  // the list.
  EXPECT_EQ(r->peer_srflx_v4->port(), 6);
  EXPECT_EQ(r->peer_srflx_v6->port(), 7);
  EXPECT_EQ(r->relay.port(), 8);
  // TLS rules out a host candidate but not the relay, where it is recorded instead.
  EXPECT_TRUE(r->relay_tls);
  EXPECT_EQ(r->peer_nat, pc::NatClass::Nat);

  // A relay given by host name is not usable, so this answer counts as having none.
  auto none = op::reduce_answer(answer("s", 0, {cand("turn.example:3478", K::Relay), cand("10.0.0.1:1", K::Host)}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "no relay candidate");
  auto two = op::reduce_answer(answer("s", 0, {cand("10.0.0.1:1", K::Relay), cand("10.0.0.2:2", K::Relay)}));
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().message(), "more than one relay candidate");
}

class UdpVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test runs at the same time out of each other's files.
    dir = std::filesystem::temp_directory_path() / ("dorv-udp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    file = dir / "udp-state.json";
    std::filesystem::remove(file);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(bool blocked, std::uint64_t checked_at) {
    // The program's own writer makes the text, so the test does not fix the file format a second
    // time.
    std::ofstream(file) << dorv_session::udp_state::to_text({blocked, checked_at});
  }
  // The road at `now`, with a probe that answers `answers`; counts the probes.
  op::TurnRoad road(std::uint64_t now, bool answers, bool force_tls = false) {
    op::TurnRoad out{};
    // As in Exchange, everything goes in as parameters. The pointer to out is valid because
    // block_on returns only after the coroutine has finished.
    runtime().block_on([](UdpVerdict* self, std::uint64_t now, bool answers, bool force, op::TurnRoad* out) -> awaitable<void> {
      // The probe is a coroutine with captures, so its closure has to stay alive until it ends;
      // the function object is handed to choose_turn_road, which is awaited to its end.
      std::function<awaitable<bool>()> probe = [self, answers]() -> awaitable<bool> {
        ++self->probes;
        co_return answers;
      };
      *out = co_await op::choose_turn_road(self->file, now, force, std::move(probe));
    }(this, now, answers, force_tls, &out));
    return out;
  }
  std::filesystem::path dir, file;
  int probes = 0;
};

TEST_F(UdpVerdict, MovesThroughTheStatesOfTheFile) {
  // The time is passed in, so the age of a verdict is exact and no test has to wait.
  const std::uint64_t now = 1'800'000'000;
  // No file: UDP, nothing probed, nothing written.
  EXPECT_EQ(road(now, false), op::TurnRoad::Udp);
  EXPECT_FALSE(std::filesystem::exists(file));
  // Blocked 30 s ago and UDP answers now: UDP again, the file says so.
  write(true, now - 30);
  EXPECT_EQ(road(now, true), op::TurnRoad::Udp);
  // The counter is never reset in this test: it goes from 0 to 1 here and to 2 at the next young
  // verdict.
  EXPECT_EQ(probes, 1);
  EXPECT_FALSE(dorv_session::udp_state::load(file)->blocked);
  // Blocked 30 s ago and still silent: TLS, the verdict written again.
  write(true, now - 30);
  EXPECT_EQ(road(now, false), op::TurnRoad::TlsCached);
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(dorv_session::udp_state::load(file)->blocked);
  // Blocked 300 s ago: TLS without a probe in the foreground.
  write(true, now - 300);
  // The probe would answer true and lead to Udp, so TlsCached together with the unchanged count
  // shows it was not asked.
  EXPECT_EQ(road(now, true), op::TurnRoad::TlsCached);
  EXPECT_EQ(probes, 2);
  // Blocked 700 s ago: as if there were no verdict; forcing TLS only applies then.
  write(true, now - 700);
  EXPECT_EQ(road(now, false), op::TurnRoad::Udp);
  // A forced road is reported as TlsForced, apart from TlsCached, and needs no probe either.
  EXPECT_EQ(road(now, false, true), op::TurnRoad::TlsForced);
  EXPECT_EQ(probes, 2);
}

}  // namespace
