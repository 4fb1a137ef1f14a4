/*
 * Runs one operator session, from the agent's ready message to the end of its streams.
 * operator_session settles the device key and identity first, and an error there ends the session.
 * It then tries for a TURN or direct path; when that yields one, quic_phase serves the streams and
 * its result is final. Otherwise the same relay socket carries an end-to-end handshake and then
 * the streams through relay_stream_loop. Both routes check the peer against the same device key,
 * and record_device_pin runs only after one of them has succeeded.
 */
#include "dorv/session/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/protocol/control/services.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/log.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/channel.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/serve_streams.hpp"
#include "dorv/session/dp_offer.hpp"
#include "dorv/session/dp_transport.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/socket_task.hpp"
#include "dorv/session/streams.hpp"
#include "dorv/session/upgrade_seam.hpp"
#include "dorv/session/udp_state.hpp"
#include "dorv/session/opkey.hpp"
#include "dorv/session/org_trust.hpp"

namespace dorv_session {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;
namespace ch = dorv_turn::channel;
namespace rt = dorv::rt;
using namespace boost::asio::experimental::awaitable_operators;

// The elapsed time is cut down to whole milliseconds, not rounded: 1,999,999 ns is reported as 1.
pc::ControlMessage dp_path_message(std::string sid, pc::PathKind path, std::string transport,
                                        std::optional<std::string> reason, std::chrono::nanoseconds elapsed,
                                        std::optional<std::uint64_t> punch_ms) {
  pc::ControlMessage::DpPath m;
  m.sid = std::move(sid);
  m.path = path;
  m.transport = std::move(transport);
  m.reason = std::move(reason);
  m.connect_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  m.punch_ms = punch_ms;
  return pc::ControlMessage(std::move(m));
}

namespace {


// Tells why the wait ended; the string returned beside it holds data only for `message` and is
// empty for the other two.
enum class WaitEnd { message, closed, timeout };

// The next `e2e_handshake` data from the relay within 15 s; other control messages are dropped.
asio::awaitable<std::pair<WaitEnd, std::string>> next_e2e_handshake(RelayInbox& inbox) {
  // Fixed once before the loop, so unrelated messages that arrive meanwhile cannot stretch the
  // wait.
  const auto deadline = inbox.clock().now() + kE2eAnswerWait;
  for (;;) {
    auto next = co_await inbox.recv_until(deadline);
    if (std::holds_alternative<RelayInbox::Elapsed>(next)) co_return std::pair{WaitEnd::timeout, std::string()};
    auto& m = std::get<0>(next);
    if (!m) co_return std::pair{WaitEnd::closed, std::string()};
    if (m->kind != WsMessage::Kind::binary) continue;
    auto f = pc::peek_frame(m->data);
    // A frame that does not parse, or is not a control frame, is skipped like any unrelated
    // message and does not end the handshake.
    if (!f.ok() || f->kind.tag() != pc::FrameKind::Tag::Control) continue;
    auto msg = pc::decode_message(f->payload);
    if (!msg.ok()) continue;
    if (auto* hs = msg->get<pc::ControlMessage::E2eHandshake>()) co_return std::pair{WaitEnd::message, std::move(hs->data)};
  }
}

// Sends one piece of handshake output as base64url text. The operator key and the grant go only
// with the first piece; later ones carry data alone.
asio::awaitable<dorv::Result<void>> send_handshake(RelaySocket& socket, const std::vector<std::uint8_t>& out, bool first,
                                                   const SessionContext& ctx) {
  pc::ControlMessage::E2eHandshake m;
  m.data = dorv_session::opkey::b64url(out.data(), out.size());
  if (first) {
    m.operator_key = dorv_session::opkey::public_key_b64(ctx.operator_seed);
    m.grant = ctx.org_trust.grant;
  }
  pc::ControlMessage msg(std::move(m));
  auto bytes = pc::encode_message(msg);
  co_return co_await socket.send_binary(std::move(bytes));
}

// Alternates between sending what the handshake has produced and feeding it the device's answer,
// until it is complete. In a run with one answer, pass 0 sends the first output with the operator
// key, waits, feeds the answer, sends what is left and returns without a second pass.
asio::awaitable<dorv::Result<ch::E2eHandshake>> e2e_over_relay(RelayInbox& inbox, std::shared_ptr<RelaySocket> socket,
                                                               const std::array<std::uint8_t, 32>& device_key,
                                                               std::shared_ptr<const dorv_turn::RawKeyIdentity> identity,
                                                               const SessionContext& ctx) {
  auto started = ch::start_e2e_client(device_key, std::move(identity));
  if (!started.ok()) co_return std::move(started).error();
  ch::E2eHandshake hs = std::move(*started);
  bool first = true;
  for (int passes = 0;; ++passes) {
    // Bounds the exchange: each pass may wait up to kE2eAnswerWait anew, so without this limit a
    // peer that kept answering could hold the session here forever.
    if (passes == kE2ePasses) co_return dorv::Error("the E2E handshake did not complete");
    auto out = ch::take_handshake_output(hs);
    if (!out.ok()) co_return std::move(out).error();
    if (!out->empty()) {
      auto sent = co_await send_handshake(*socket, *out, first, ctx);
      if (!sent.ok()) co_return std::move(sent).error();
      // Cleared only after a real send. A pass with empty output leaves it set, so the operator
      // key still travels with the first message that goes out.
      first = false;
    }
    if (hs.complete) co_return hs;
    auto [end, data] = co_await next_e2e_handshake(inbox);
    if (end == WaitEnd::closed) co_return dorv::Error("the relay closed during the E2E handshake");
    if (end == WaitEnd::timeout) co_return dorv::Error("the device did not answer the E2E handshake in time");
    auto bytes = pc::decode_b64url(data);
    if (!bytes) co_return dorv::Error("the agent's e2e_handshake data is not base64url without padding");
    auto fed = ch::feed_handshake(hs, *bytes);
    if (!fed.ok()) co_return std::move(fed).error();
    // The answer that completes this side can leave output still to be delivered. It is sent here
    // because no later pass would do it, and the device may need it to finish its own side.
    if (hs.complete) {
      auto last = ch::take_handshake_output(hs);
      if (!last.ok()) co_return std::move(last).error();
      if (!last->empty()) {
        auto sent = co_await send_handshake(*socket, *last, first, ctx);
        if (!sent.ok()) co_return std::move(sent).error();
      }
      co_return hs;
    }
  }
}

}  // namespace

// Only the presence of either variable counts, not its value: DORV_NO_UPGRADE=0 also turns the
// upgrade off. Otherwise the agent must list the exact feature name, so an empty list gives false.
bool path_upgrade_enabled(const std::vector<std::string>& agent_features) {
  if (std::getenv("DORV_NO_UPGRADE") || std::getenv("DORV_FORCE_TLS")) return false;
  return std::find(agent_features.begin(), agent_features.end(), "path_upgrade") != agent_features.end();
}

namespace {

// How long quic_phase lets the socket task finish by itself, once closing is signalled, before
// aborting it.
constexpr std::chrono::seconds kSocketTaskWait{1};

// Uses the steady clock, so a change of the system time during setup does not distort the figure.
std::uint64_t ms_since(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// The QUIC stream phase over an established path: `dp_path`, the relay socket task that keeps the
// relay connection from now on, the streams, and the end in order.
asio::awaitable<dorv::Result<void>> quic_phase(dorv_turn::PunchOrRelayResult path, std::shared_ptr<RelaySocket> socket,
                                               SessionInputs& in, std::string service_name, const std::string& sid,
                                               std::chrono::steady_clock::time_point started,
                                               const std::vector<std::string>& agent_features,
                                               pc::NatClass our_nat, pc::NatClass peer_nat) {
  const auto reason = dorv_turn::refine_fail_reason(path.reason, our_nat, peer_nat);
  const bool direct = path.path == dorv_turn::PathKind::Direct;
  // Measured once, before anything is sent, so that the `dp_path` message, the log and the upgrade
  // all report the same number.
  const std::uint64_t connect_ms = ms_since(started);
  auto msg = dp_path_message(sid, direct ? pc::PathKind::Direct : pc::PathKind::Turn, path.transport, reason,
                             std::chrono::milliseconds(connect_ms), path.punch_ms);
  // The result of this send is discarded: the streams run over the path that is already up, so a
  // failed report does not stop them.
  auto msg_bytes = pc::encode_message(msg);
  (void)co_await socket->send_binary(std::move(msg_bytes));
  dorv::log::event(dorv::log::Level::info, kTarget,
                   std::string("data plane: ") + (direct ? "direct P2P" : "TURN relay") + " (" + path.transport + ")",
                   {{"connect_ms", std::to_string(connect_ms)}});

  // The move from TURN to a direct path takes its messages from the relay through the incoming
  // queue; it runs only where the agent offers it and the path is on TURN.
  std::optional<dorv_turn::UpgradeContext> upgrade_ctx;
  // Taken while `path` is still whole, since serve_quic_streams later receives it by move. An
  // empty context means no upgrade, and then no incoming queue is made either.
  if (!direct && path_upgrade_enabled(agent_features)) upgrade_ctx = dorv_turn::data_plane_handle(path);
  const bool upgrade = upgrade_ctx.has_value();
  auto outgoing = make_control_queue();
  std::optional<Queue<ControlMessage>> incoming;
  if (upgrade) incoming.emplace(make_control_queue());

  SocketTaskInputs task_in;
  task_in.socket = control_socket(socket);
  task_in.data_plane = in.data_plane;
  task_in.outgoing = outgoing.rx;
  // Without an upgrade the task gets no sender here, and forward_incoming then drops what the
  // relay sends instead of filling a queue nobody reads.
  if (incoming) task_in.incoming = incoming->tx;
  auto task_body = relay_socket_task(std::move(task_in));
  auto socket_task = rt::spawn("relay socket task", std::move(task_body));
  // From here on this function reaches the relay only through the queues; the task does the
  // reading and writing.
  socket.reset();

  std::optional<rt::Task<void>> upgrade_task;
  if (incoming) {
    // With this copy dropped, the socket task's sender is what keeps the queue open. When the task
    // ends and resets it, a wait_for_ack on the receiver can return false instead of waiting on.
    incoming->tx.reset();
    DORV_LOG_INFO(kTarget, "data plane: on TURN; will keep trying for a direct path");
    UpgradeSeam seam{sid,          connect_ms, outgoing.tx, std::make_shared<SharedControlReceiver>(incoming->rx),
                     path.turn_path, std::move(upgrade_ctx)};
    upgrade_task = start_path_upgrade(std::move(seam));
  }

  dorv_turn::ReporterParts parts;
  parts.sid = sid;
  // The sink holds its own sender and never waits. If the task has already dropped the receiver,
  // the report is lost without disturbing the streams.
  parts.sink = [tx = outgoing.tx](pc::ControlMessage m) mutable { (void)tx.try_send(m); };
  // Leaves the queue to the senders held by the reporter and the upgrade, so that feed_outgoing
  // can end once those are gone.
  outgoing.tx.reset();
  auto streams = in.local_streams;
  auto dp = in.data_plane;
  auto phase = dorv_turn::serve_quic_streams(std::move(path), std::move(streams), std::move(service_name), dp,
                                             std::move(parts));
  auto closed = co_await std::move(phase);
  // The upgrade is stopped before closing is signalled, as the streams it was seeking a better
  // path for are over.
  if (upgrade_task) upgrade_task->abort();
  // Must come before the join: this makes relay_socket_task leave its loop, send what is still
  // queued and close the relay connection. Without it the task could go on serving the relay until
  // the grace period ran out.
  dorv_turn::signal_closing(*in.data_plane);
  auto joined = socket_task.join();
  auto grace = rt::system_clock().sleep_for(kSocketTaskWait);
  auto ended = co_await (std::move(joined) || std::move(grace));
  // Index 0 means the task ended by itself, index 1 that the grace period elapsed first.
  if (ended.index() == 1) socket_task.abort();
  // A connection that closed under the session is no clean end: the streams it carried were cut.
  if (closed) co_return closed->context("the data plane's QUIC connection closed");
  co_return dorv::Ok{};
}

}  // namespace

// Takes its inputs by value, so they live in this coroutine's frame; quic_phase holds a reference
// to them and is awaited here until it ends.
asio::awaitable<dorv::Result<void>> operator_session(SessionInputs in) {
  auto service_name = pc::parse_service_name(in.service);
  if (!service_name)
    co_return dorv::Error("invalid service name '" + in.service + "' (use ^[a-z0-9_-]+$, max 32 chars)");
  // Started before the wait for the agent, so the reported connect time includes that wait.
  const auto started = std::chrono::steady_clock::now();
  // One id for the whole session: the TURN offer and the `dp_path` message both carry it.
  const std::string sid = random_secret();
  auto socket = std::move(in.socket);
  in.data_plane->attached = true;

  auto ready = co_await await_agent_ready(socket, in.err);
  if (!ready.ok()) co_return std::move(ready).error();

  auto device_key = co_await pin_device_identity(in.context, in.device_name, ready->device_key, ready->vouch);
  if (!device_key.ok()) co_return std::move(device_key).error();

  auto identity = data_plane_identity(in.context);
  if (!identity.ok()) co_return std::move(identity).error();

  // Runs before the two places that read the context's grant, the TURN offer and the first relay
  // handshake message, so both see the context as this call leaves it.
  if (in.ensure_grant) co_await in.ensure_grant(in.context);

  // Created only after await_agent_ready has finished with the socket. The TURN negotiation and
  // the relay handshake then share this one inbox.
  RelayInbox inbox(socket, rt::system_clock());
  std::optional<dorv_turn::TurnSettings> turn;
  if (in.turn) {
    auto fetched = co_await in.turn->join();
    // A failed fetch is no session error: `turn` stays empty, the TURN block is skipped and the
    // reason remains "no_creds".
    if (fetched.ok()) turn = std::move(*fetched);
  }
  // Travels to the relay in `dp_path` when the session falls back; each later failure replaces it
  // with its own reason.
  std::string reason = "no_creds";
  // Held until the session ends: the TURN allocation lives as long as its gathering.
  std::optional<TurnChoice> choice;
  if (turn) {
    apply_turn_test_seams();
    ChooseInputs ci;
    ci.offer.sid = sid;
    ci.offer.service = *service_name;
    ci.offer.operator_key = dorv_session::opkey::public_key_b64(in.context.operator_seed);
    ci.offer.grant = in.context.org_trust.grant;
    ci.turn = *turn;
    ci.state_path = dorv_session::udp_state::path(in.context.config_path);
    InboxLink link(inbox);
    auto chosen = co_await choose_turn_transport(std::move(ci), link);
    if (!chosen.ok()) {
      // Lets the caller drop the credentials this attempt used, so that a later session need not
      // start from the same ones.
      if (in.forget_turn_creds) in.forget_turn_creds();
      DORV_LOG_WARN(kTarget, "data plane setup failed ({}); using the DO relay", chosen.error().joined());
      reason = setup_failure_reason(chosen.error());
    } else {
      choice.emplace(std::move(*chosen));
    }
  }
  if (choice) {
    DORV_LOG_INFO(kTarget, "data plane: P2P/TURN (negotiating)");
    const auto our_nat = dorv_turn::peer_env(choice->gather).nat;
    const auto peer_nat = choice->answer.peer_nat;
    dorv_turn::PunchOrRelayInput pin;
    pin.relay_conn = choice->gather.relay.relay_conn;
    pin.kind = dorv_turn::turn_kind(choice->gather.transport);
    pin.agent_relayed = choice->answer.relay;
    pin.agent_candidates = choice->answer.peer_candidates;
    pin.direct_conn = choice->gather.direct_conn;
    pin.gather = dorv_turn::gather_addrs(choice->gather);
    pin.turn_client = choice->gather.relay.client;
    pin.secret = choice->secret;
    pin.device_key = *device_key;
    pin.identity = *identity;
    auto path = co_await dorv_turn::punch_or_relay(std::move(pin));
    if (!path.ok()) {
      DORV_LOG_WARN(kTarget, "data plane did not come up ({}); using the DO relay", path.error().message());
      // Falls through to the relay handshake below, with `socket` and `inbox` still in place
      // because neither has been moved.
      reason = "setup_failed";
    } else {
      // The device answered inside a QUIC handshake pinned to its key: the pin may be written.
      record_device_pin(in.context, in.device_name);
      // The socket moves away here, so there is no way back to the relay route: an error from the
      // stream phase is the session's result.
      auto phase = quic_phase(std::move(*path), std::move(socket), in, std::move(*service_name), sid, started,
                              ready->agent_features, our_nat, peer_nat);
      co_return co_await std::move(phase);
    }
  }

  // Reached without TURN settings, after a failed choice or after a failed punch. The device must
  // prove the same key as on the QUIC route.
  auto hs = co_await e2e_over_relay(inbox, socket, *device_key, *identity, in.context);
  if (!hs.ok()) co_return std::move(hs).error();
  record_device_pin(in.context, in.device_name);
  DORV_LOG_INFO(kTarget, "relay plane: end-to-end channel established");

  const auto connect_time = std::chrono::steady_clock::now() - started;
  // No punch time is given, even if one was attempted; `reason` tells why the session is on the
  // relay.
  auto path = dp_path_message(sid, pc::PathKind::Relay, "ws", reason, connect_time, std::nullopt);
  auto path_bytes = pc::encode_message(path);
  (void)co_await socket->send_binary(std::move(path_bytes));
  dorv::log::event(dorv::log::Level::info, kTarget, "data plane: DO relay (sellado)",
                   {{"reason", reason},
                    {"connect_ms",
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(connect_time).count())}});

  RelayLoopOptions loop;
  loop.device = in.device_name;
  loop.faults = in.faults;
  loop.open_ahead = in.open_first_stream_ahead;
  // The sealed channel and the socket are handed over together, and the loop's result becomes the
  // session's.
  co_return co_await relay_stream_loop(std::move(socket), std::move(*hs), std::move(in.local_streams),
                                       std::move(*service_name), in.data_plane, std::move(loop));
}

}  // namespace dorv_session
