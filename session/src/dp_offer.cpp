/*
 * Runs the offer and answer exchange that sets up a TURN data plane over the relay's WebSocket. An
 * offer is encoded once and sent up to a fixed number of times; after each send, incoming messages
 * are decoded and judged until one settles the exchange or the wait runs out. Messages that don't
 * concern this session and generation are passed over. The inbox keeps at most one socket read in
 * flight and lets it outlive a deadline, so a message that arrives late is handed to the next
 * receive call instead of being lost.
 */
#include "dorv/session/dp_offer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dorv/common/log.hpp"
#include "dorv/protocol/control/frame.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/session/relay.hpp"

namespace dorv_session {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;
namespace rt = dorv::rt;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string_view nat_name(pc::NatClass n) {
  switch (n) {
    case pc::NatClass::None: return "None";
    case pc::NatClass::Nat: return "Nat";
    case pc::NatClass::SymSeq: return "SymSeq";
    case pc::NatClass::SymRand: return "SymRand";
    case pc::NatClass::Cgnat: return "Cgnat";
    case pc::NatClass::Unknown: break;
  }
  return "Unknown";
}

// Maps a peer's error to the short code that exchange_dp_offer passes to relay_fallback. Codes
// without a case of their own become "setup_failed".
std::string_view refusal_code(pc::ErrorCode c) {
  switch (c) {
    case pc::ErrorCode::OfferRejectedTurnHost: return "offer_rejected_turn_host";
    case pc::ErrorCode::OfferRejectedAuthz: return "offer_rejected_authz";
    case pc::ErrorCode::Malformed: return "malformed";
    case pc::ErrorCode::AgentOffline: return "agent_offline";
    default: return "setup_failed";
  }
}

// The control message a WebSocket message carries, if it carries one that decodes.
std::optional<pc::ControlMessage> control_of(const WsMessage& m) {
  if (m.kind != WsMessage::Kind::binary) return std::nullopt;
  auto f = pc::peek_frame(m.data);
  if (!f.ok() || f->kind.tag() != pc::FrameKind::Tag::Control) return std::nullopt;
  auto msg = pc::decode_message(f->payload);
  if (!msg.ok()) return std::nullopt;
  return std::move(*msg);
}

// Runs as a task of its own so that a deadline ends only the wait on the channel, not the socket
// read. An ended socket is passed on as an empty message.
asio::awaitable<void> read_one(std::shared_ptr<RelaySocket> socket,
                               std::shared_ptr<rt::Channel<std::optional<WsMessage>>> out) {
  auto m = co_await socket->recv();
  (void)co_await out->send(std::move(m));
}

}  // namespace

// Exactly one usable relay candidate is required: a second one fails the whole answer, and so does
// having none. Other candidates are optional, and those of an unknown kind or not over UDP are
// dropped.
dorv::Result<TurnAnswer> reduce_answer(const pc::ControlMessage::DpAnswer& answer) {
  TurnAnswer out;
  bool have_relay = false;
  for (const auto& c : answer.candidates) {
    auto addr = dorv_turn::parse_socket_addr(c.a);
    // An address that doesn't parse drops just this candidate. If it was the sole relay, the
    // answer still fails below for lack of one.
    if (!addr.ok()) continue;
    if (c.k == pc::CandidateKind::Unknown) continue;
    if (c.k == pc::CandidateKind::Relay) {
      if (have_relay) return dorv::Error("more than one relay candidate");
      have_relay = true;
      out.relay = *addr;
      out.relay_tls = c.tp == pc::CandidateTransport::Tls;
      continue;
    }
    if (c.tp != pc::CandidateTransport::Udp) continue;
    // The reflexive address is kept per IP family, a later one replacing an earlier one, and it
    // also joins the general candidate list below.
    if (c.k == pc::CandidateKind::Srflx) (addr->address().is_v4() ? out.peer_srflx_v4 : out.peer_srflx_v6) = *addr;
    out.peer_candidates.push_back(*addr);
  }
  if (!have_relay) return dorv::Error("no relay candidate");
  out.peer_nat = answer.env.nat;
  return out;
}

// An empty result means the message doesn't settle this exchange and the caller keeps waiting. A
// Refusal later becomes a relay fallback with its code, while a plain error, from an answer that
// can't be used, is returned as it is.
std::optional<SignalStep> judge_signal(const pc::ControlMessage& m, const std::string& sid, std::uint32_t gen) {
  using Msg = pc::ControlMessage;
  if (const auto* e = m.get<Msg::Error>()) {
    // An error that names no message is taken as meant for the offer; one that names a different
    // message type is ignored.
    if (e->reference && e->reference->t != "dp_offer") return std::nullopt;
    std::string text(error_code_name(e->code));
    if (e->message) text += ": " + *e->message;
    return SignalStep(Refusal{std::string(refusal_code(e->code)), std::move(text)});
  }
  if (const auto* a = m.get<Msg::DpAnswer>()) {
    // The generation must match too: while generation 1 is awaited, a late answer to generation 0
    // is passed over.
    if (a->sid != sid || a->gen != gen) return std::nullopt;
    auto reduced = reduce_answer(*a);
    if (!reduced.ok()) return SignalStep(std::move(reduced).error());
    return SignalStep(std::move(*reduced));
  }
  if (const auto* c = m.get<Msg::DpClose>()) {
    // A close counts for any generation of the session, since only the session id is compared.
    if (c->sid != sid) return std::nullopt;
    return SignalStep(Refusal{"agent_refused", "the agent said " + c->reason});
  }
  if (m.is<Msg::AgentOffline>()) return SignalStep(Refusal{"agent_offline", "the agent went offline"});
  return std::nullopt;
}

// ---- inbox

RelayInbox::RelayInbox(std::shared_ptr<RelaySocket> socket, rt::Clock& clock)
    : socket_(std::move(socket)), clock_(clock), arrived_(rt::Channel<std::optional<WsMessage>>::bounded(1)) {}

RelayInbox::~RelayInbox() { arrived_->close(); }

asio::awaitable<RelayInbox::Next> RelayInbox::recv_until(rt::Clock::time_point deadline) {
  // What came meanwhile counts before the deadline is looked at.
  if (auto waiting = arrived_->try_recv()) {
    pending_ = false;
    co_return Next(std::move(*waiting));
  }
  // pending_ means a spawned read has not been collected yet. Starting another one then would put
  // two reads on the same socket.
  if (!pending_) {
    pending_ = true;
    auto t = rt::spawn("relay read", read_one(socket_, arrived_));
    (void)t;
  }
  auto r = co_await (arrived_->recv() || clock_.sleep_until(deadline));
  // pending_ stays true here, because the read is still running and the next call must wait for
  // its result instead of starting a new one.
  if (r.index() == 1) co_return Next(Elapsed{});
  pending_ = false;
  auto item = std::get<0>(std::move(r));
  // A closed channel is reported in the same way as an ended socket: an empty message.
  if (!item) co_return Next(std::optional<WsMessage>());
  co_return Next(std::move(*item));
}

// Receives without a deadline. A read left over from recv_until is awaited first, and a message
// already parked in the channel is taken before the socket is read directly, so messages keep
// their order.
asio::awaitable<std::optional<WsMessage>> RelayInbox::recv() {
  if (!pending_) {
    if (auto waiting = arrived_->try_recv()) co_return std::move(*waiting);
    co_return co_await socket_->recv();
  }
  auto item = co_await arrived_->recv();
  pending_ = false;
  if (!item) co_return std::nullopt;
  co_return std::move(*item);
}

asio::awaitable<dorv::Result<void>> RelayInbox::send_binary(std::vector<std::uint8_t> data) {
  co_return co_await socket_->send_binary(std::move(data));
}

// ---- the exchange

pc::ControlMessage::DpOffer build_dp_offer(const OfferContext& ctx, std::uint32_t gen,
                                           const dorv_turn::TurnSettings& turn, const dorv_turn::GatherResult& gather) {
  pc::ControlMessage::DpOffer o;
  o.sid = ctx.sid;
  o.gen = gen;
  o.secret = dorv_turn::encode_dp_secret(ctx.secret);
  o.turn.urls = dorv_turn::offer_turn_urls(turn);
  o.turn.username = turn.username;
  o.turn.credential = turn.credential;
  o.candidates = dorv_turn::local_candidates(gather);
  // All candidates travel in this one message, so the list is marked complete at once.
  o.done = true;
  o.env = dorv_turn::peer_env(gather);
  o.service = ctx.service;
  o.operator_key = ctx.operator_key;
  o.grant = ctx.grant;
  return o;
}

asio::awaitable<SignalOutcome> turn_signaling(SignalLink& link, const std::string& sid, std::uint32_t gen) {
  // The deadline is fixed once for the whole wait, so a stream of unrelated messages can't prolong
  // it.
  const auto deadline = link.clock().now() + kAnswerWait;
  for (;;) {
    auto next = co_await link.recv_until(deadline);
    if (std::holds_alternative<RelayInbox::Elapsed>(next)) co_return SignalOutcome(RelayInbox::Elapsed{});
    auto& m = std::get<0>(next);
    if (!m) co_return SignalOutcome(dorv::Error("websocket closed during TURN signaling"));
    auto msg = control_of(*m);
    if (!msg) continue;
    auto step = judge_signal(*msg, sid, gen);
    if (!step) continue;
    if (auto* a = std::get_if<TurnAnswer>(&*step)) co_return SignalOutcome(std::move(*a));
    if (auto* r = std::get_if<Refusal>(&*step)) co_return SignalOutcome(std::move(*r));
    co_return SignalOutcome(std::get<dorv::Error>(std::move(*step)));
  }
}

// Only silence leads to another attempt; a failed send, a refusal or an unusable answer ends the
// exchange at once. Each attempt sends the same bytes with the same generation, so an answer to
// the first send is still accepted during the second wait.
asio::awaitable<dorv::Result<TurnAnswer>> exchange_dp_offer(SignalLink& link, pc::ControlMessage::DpOffer offer,
                                                            bool relay_tls) {
  // The id and generation are copied out here because the offer is moved into the encoder below,
  // and they are needed to match the answers.
  const std::string sid = offer.sid;
  const std::uint32_t gen = offer.gen;
  const auto bytes = pc::encode_message(pc::ControlMessage(std::move(offer)));
  const auto start = link.clock().now();
  for (int attempt = 1; attempt <= kOfferAttempts; ++attempt) {
    auto copy = bytes;
    auto sent = co_await link.send(std::move(copy));
    if (!sent.ok()) co_return std::move(sent).error();
    dorv::log::event(dorv::log::Level::debug, kTarget, "dp_offer sent",
                     {{"attempt", std::to_string(attempt)},
                      {"relay_tls", relay_tls ? "true" : "false"},
                      {"gen", std::to_string(gen)}});
    auto outcome = co_await turn_signaling(link, sid, gen);
    if (std::holds_alternative<RelayInbox::Elapsed>(outcome)) continue;
    if (auto* e = std::get_if<dorv::Error>(&outcome)) co_return std::move(*e);
    if (auto* r = std::get_if<Refusal>(&outcome))
      co_return relay_fallback(r->code).context("data-plane offer refused: " + r->text);
    auto& answer = std::get<TurnAnswer>(outcome);
    // Measured from before the first send, so the time includes earlier attempts that went
    // unanswered.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(link.clock().now() - start).count();
    dorv::log::event(dorv::log::Level::debug, kTarget, "dp_answer received",
                     {{"attempt", std::to_string(attempt)},
                      {"ms", std::to_string(ms)},
                      {"peer_tls", answer.relay_tls ? "true" : "false"},
                      {"peer_nat", std::string(nat_name(answer.peer_nat))}});
    co_return std::move(answer);
  }
  co_return relay_fallback("no_answer").context("no dp_answer after retries");
}

}  // namespace dorv_session
