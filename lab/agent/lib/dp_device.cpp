/*
 * Answers the operator's data-plane offers and keeps one plane per session id, where a newer
 * generation replaces an older one. on_offer checks the offer and spawns run_plane, which gathers
 * candidates, sends the answer over the relay connection and then serves QUIC on the punched
 * direct socket and on the TURN relay. The task leaves its encoded answer and its paths in shared
 * slots: a repeated offer resends the first, and on_candidates uses the second to punch toward new
 * addresses. release() must come before destruction if running planes are to survive the relay
 * connection.
 */
#include "dp_device.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/turn/gather.hpp"
#include "dorv/turn/path.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "punch_device.hpp"
#include "upgrade_device.hpp"

namespace dorv_lab_agent {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;
namespace op = dorv_session;
namespace rt = dorv::rt;
using dorv_turn::SocketAddr;

// Writes to `out` only on a match, so a false return leaves the caller's options as they were.
bool parse_dp_mode(std::string_view text, DataPlaneOptions& out) {
  if (text == "answer") {
    out.mode = DataPlaneOptions::Mode::answer;
    return true;
  }
  if (text == "silent") {
    out.mode = DataPlaneOptions::Mode::silent;
    return true;
  }
  if (!text.starts_with("refuse:")) return false;
  static const std::pair<std::string_view, pc::ErrorCode> codes[] = {
      {"offer_rejected_turn_host", pc::ErrorCode::OfferRejectedTurnHost},
      {"offer_rejected_authz", pc::ErrorCode::OfferRejectedAuthz},
      {"malformed", pc::ErrorCode::Malformed},
      {"agent_offline", pc::ErrorCode::AgentOffline},
      {"rate_limited", pc::ErrorCode::RateLimited},
      {"internal", pc::ErrorCode::Internal}};
  // Skips the 7 characters of "refuse:", so "refuse:rate_limited" is looked up as "rate_limited".
  // The match is exact and a bare "refuse:" finds nothing.
  for (const auto& [name, code] : codes)
    if (text.substr(7) == name) {
      out.mode = DataPlaneOptions::Mode::refuse;
      out.refuse_code = code;
      return true;
    }
  return false;
}

// Where the plane's task leaves its paths for the dp_candidates of a later upgrade.
struct PathsSlot {
  std::mutex mu;
  // Null until run_plane has a relay path to serve; on_candidates takes null to mean there is
  // nothing to upgrade.
  std::shared_ptr<DevicePaths> paths;
};

// Owns the task of one offer. Dropping the plane aborts the task unless it was detached first. The
// slots are shared pointers because a detached task goes on using them after the plane is gone.
struct DeviceDataPlanes::Plane {
  std::uint32_t gen = 0;
  std::shared_ptr<PathsSlot> paths = std::make_shared<PathsSlot>();
  // The encoded answer once gathered; the plane's task fills it.
  std::shared_ptr<std::optional<std::vector<std::uint8_t>>> answer =
      std::make_shared<std::optional<std::vector<std::uint8_t>>>();
  std::optional<rt::Task<void>> task;
  bool detached = false;  // left running when the operator's relay connection goes
  ~Plane() {
    if (task && !detached) task->abort();
  }
};

namespace {

// (Values are named before they go into a co_await: g++ 12 miscompiles temporaries there.)
asio::awaitable<void> send_control(op::OutSender out, pc::ControlMessage m) {
  op::WsOut item{op::WsOut::Kind::binary, pc::encode_message(m), 1000};
  (void)co_await out.send(std::move(item));
}

asio::awaitable<dorv::Result<dorv_turn::GatherResult>> device_gather(const dorv_turn::TurnSettings& turn, bool tls) {
  // With tls set, UDP is not tried at all; otherwise TLS is the fallback when the UDP gather
  // brings no result.
  if (tls) co_return co_await dorv_turn::gather_tls(turn);
  auto outcome = co_await dorv_turn::gather(dorv_turn::turn_udp_servers(turn), turn);
  // A device whose UDP is blocked answers from a TURN allocation over TLS, as the operator does.
  if (!outcome.udp) co_return co_await dorv_turn::gather_tls(turn);
  co_return dorv_turn::finish_gather(dorv_turn::gather_result_udp(std::move(outcome.udp->first), outcome.udp->second));
}

// The reference carries the offer's sid, which lets the operator match the error to its offer. An
// empty message leaves that field unset.
pc::ControlMessage refusal_of(pc::ErrorCode code, const std::string& sid, std::string message) {
  pc::ControlMessage::Error e;
  e.code = code;
  e.reference = pc::ErrorRef{"dp_offer", sid};
  if (!message.empty()) e.message = std::move(message);
  return pc::ControlMessage(std::move(e));
}

// Gathers, answers, then serves QUIC wherever the operator comes from: the punched direct socket
// and the relay after its warm-up, side by side.
asio::awaitable<void> run_plane(pc::ControlMessage::DpOffer offer, QuicDeviceOptions quic, bool tls, op::OutSender out,
                                std::function<void(std::string_view)> status,
                                std::shared_ptr<std::optional<std::vector<std::uint8_t>>> answer_slot,
                                std::shared_ptr<PathsSlot> paths_slot) {
  auto say = [&](const std::string& line) {
    if (status) status(line);
  };
  auto turn = dorv_turn::turn_config_from_urls(offer.turn.urls, offer.turn.username, offer.turn.credential);
  auto g = co_await device_gather(turn, tls);
  if (!g.ok()) {
    say("dp gather failed: " + g.error().joined());
    // The operator is told with a dp_close, so it need not wait for an answer that will not come.
    pc::ControlMessage::DpClose close;
    close.sid = offer.sid;
    close.reason = "gather_failed";
    pc::ControlMessage msg(std::move(close));
    co_await send_control(out, std::move(msg));
    co_return;
  }
  pc::ControlMessage::DpAnswer a;
  a.sid = offer.sid;
  a.gen = offer.gen;
  a.candidates = dorv_turn::local_candidates(*g);
  // The gather is already finished, so this one answer holds the full candidate list.
  a.done = true;
  a.env = dorv_turn::peer_env(*g);
  // The encoded bytes are copied into the slot before they are moved into the queue, so a repeated
  // offer gets exactly the same answer.
  auto bytes = pc::encode_message(pc::ControlMessage(std::move(a)));
  *answer_slot = bytes;
  op::WsOut item{op::WsOut::Kind::binary, std::move(bytes), 1000};
  (void)co_await out.send(std::move(item));
  // The QUIC path outlives the relay connection: nothing more goes out on it from here.
  out.reset();
  say("dp answer gen " + std::to_string(offer.gen) + (tls ? " tls" : " udp"));

  std::vector<SocketAddr> direct;
  std::optional<SocketAddr> relayed;
  for (const auto& c : offer.candidates) {
    auto addr = dorv_turn::parse_socket_addr(c.a);
    if (!addr.ok()) continue;
    // A relay candidate counts whatever its transport, and the last one wins. Direct ones must be
    // UDP and of a known kind; addresses that do not parse were skipped above.
    if (c.k == pc::CandidateKind::Relay) relayed = *addr;
    else if (c.tp == pc::CandidateTransport::Udp && c.k != pc::CandidateKind::Unknown) direct.push_back(*addr);
  }
  std::optional<rt::Task<std::optional<SocketAddr>>> punching;
  // Punching needs both a direct socket here and at least one direct address from the operator.
  if (g->direct_conn && !direct.empty()) {
    auto body = punch_and_serve_quic(g->direct_conn, direct, std::chrono::milliseconds(3000), quic, status);
    punching.emplace(rt::spawn("device punch", std::move(body)));
  }
  // Without a relay on both sides the punch is the only path. It is joined so that the plane's
  // task lasts as long as the punch task does.
  if (!relayed || !g->relay.relay_conn) {
    if (punching) (void)co_await punching->join();
    co_return;
  }
  // QUIC over the relay on an endpoint that a path upgrade can later extend to the direct socket,
  // once the set-up punch has left it unused.
  auto paths = std::make_shared<DevicePaths>(g->relay.relay_conn, *relayed, quic.secret);
  {
    // The paths are published before serving starts, so a dp_candidates message arriving during
    // warm-up already finds them.
    std::lock_guard lock(paths_slot->mu);
    paths_slot->paths = paths;
  }
  auto serving = rt::spawn("device relay quic",
                           warm_and_serve_quic_paths(paths, g->relay.relay_conn, *relayed, quic, status));
  // The direct socket is free for an upgrade if it exists and no punch was tried, or if the punch
  // ended normally without an address. A punch that found one, or whose task failed, leaves it
  // false, and the relay endpoint is not extended to that socket.
  bool direct_free = g->direct_conn != nullptr;
  if (punching) {
    auto found = co_await punching->join();
    direct_free = found.ok() && !*found;
  }
  if (direct_free) paths->enable_direct(g->direct_conn);
  auto served = co_await serving.join();
  if (!served.ok()) say("relay quic: " + served.error().joined());
}

}  // namespace

DeviceDataPlanes::DeviceDataPlanes(DataPlaneOptions options, DeviceStreamsOptions streams, op::OutSender out,
                                   std::function<void(std::string_view)> status)
    : options_(options), streams_(std::move(streams)), out_(std::move(out)), status_(std::move(status)) {}

DeviceDataPlanes::~DeviceDataPlanes() = default;

void DeviceDataPlanes::release() {
  // detached has to be set before the map is cleared, since dropping a plane would otherwise abort
  // its task. Offers and candidates must not be passed in afterwards, because out_ is gone.
  for (auto& [sid, plane] : planes_) plane->detached = true;
  planes_.clear();
  out_.reset();
}

// Against a held gen 2, an offer of gen 1 is ignored, gen 2 gets the stored answer again and gen 3
// replaces the plane. Silent and refuse modes return before any plane is looked up.
asio::awaitable<void> DeviceDataPlanes::on_offer(pc::ControlMessage::DpOffer offer) {
  if (status_) status_("dp offer gen " + std::to_string(offer.gen));
  if (options_.mode == DataPlaneOptions::Mode::silent) co_return;
  if (options_.mode == DataPlaneOptions::Mode::refuse) {
    auto refusal = refusal_of(options_.refuse_code, offer.sid, "lab refusal");
    co_await send_control(out_, std::move(refusal));
    co_return;
  }
  auto secret = pc::decode_b64url(offer.secret);
  auto key = pc::decode_b64url(offer.operator_key);
  // Both fields are copied into fixed arrays further down, so the exact lengths of 16 and 32 bytes
  // must be checked here.
  if (!secret || secret->size() != 16 || !key || key->size() != 32) {
    auto refusal = refusal_of(pc::ErrorCode::Malformed, offer.sid, "");
    co_await send_control(out_, std::move(refusal));
    co_return;
  }
  auto it = planes_.find(offer.sid);
  if (it != planes_.end() && it->second->gen == offer.gen) {
    // The operator did not hear us yet: the same answer again, once it exists.
    if (*it->second->answer) {
      op::WsOut again{op::WsOut::Kind::binary, **it->second->answer, 1000};
      (void)co_await out_.send(std::move(again));
    }
    // If the answer is not there yet, nothing is sent: the running task will send it when its
    // gather is done.
    co_return;
  }
  if (it != planes_.end() && offer.gen < it->second->gen) co_return;
  QuicDeviceOptions quic;
  quic.seed = streams_.seed;
  quic.services = streams_.services;
  std::copy(secret->begin(), secret->end(), quic.secret.begin());
  quic.one_connection = true;
  quic.operator_key.emplace();
  std::copy(key->begin(), key->end(), quic.operator_key->begin());

  auto plane = std::make_shared<Plane>();
  plane->gen = offer.gen;
  planes_[offer.sid] = plane;  // an earlier gen's plane is dropped (its task aborted)
  // The offer is moved away here, so its gen and sid had to be read before this line.
  auto body = run_plane(std::move(offer), std::move(quic), options_.relay_tls, out_, status_, plane->answer, plane->paths);
  plane->task.emplace(rt::spawn("device data plane", std::move(body)));
}

asio::awaitable<void> DeviceDataPlanes::on_candidates(pc::ControlMessage::DpCandidates c) {
  // The acknowledgement echoes the message's own numbers and goes out before the lookup, so
  // candidates for an unknown sid are acknowledged too.
  pc::ControlMessage::DpAck a;
  a.sid = c.sid;
  a.gen = c.gen;
  a.seq = c.seq;
  a.conn_id = c.conn_id;
  pc::ControlMessage ack(std::move(a));
  co_await send_control(out_, std::move(ack));
  if (status_) status_("dp candidates seq " + std::to_string(c.seq));
  std::shared_ptr<DevicePaths> paths;
  if (auto it = planes_.find(c.sid); it != planes_.end()) {
    // The lock covers just the copy of the pointer; the punch below runs without it and keeps the
    // paths alive through that copy.
    std::lock_guard lock(it->second->paths->mu);
    paths = it->second->paths->paths;
  }
  std::vector<SocketAddr> direct;
  for (const auto& cand : c.candidates) {
    auto addr = dorv_turn::parse_socket_addr(cand.a);
    if (!addr.ok()) continue;
    if (cand.k != pc::CandidateKind::Relay && cand.k != pc::CandidateKind::Unknown &&
        cand.tp == pc::CandidateTransport::Udp)
      direct.push_back(*addr);
  }
  // Missing paths, no usable direct address and a declined punch all lead to the same status line.
  // The order matters: paths is tested before it is used.
  if (!paths || direct.empty() || !paths->punch_toward(std::move(direct), status_)) {
    if (status_) status_("upgrade punch: no direct socket");
  }
}

}  // namespace dorv_lab_agent
