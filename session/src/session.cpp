#include "dorv/session/session.hpp"

#include <fmt/format.h>

#include <atomic>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/protocol/control/services.hpp"
#include "dorv/protocol/control/signed.hpp"
#include "dorv/common/log.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/channel.hpp"
#include "dorv/session/relay.hpp"
#include "dorv/session/streams.hpp"
#include "dorv/session/opkey.hpp"
#include "dorv/session/org_trust.hpp"

namespace dorv_cli::operator_ {

namespace asio = boost::asio;
namespace pc = dorv_protocol::control;
namespace ch = dorv_turn::channel;
namespace rt = dorv::rt;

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

// Shuts the socket down when the wait runs out, so the pending read ends.
asio::awaitable<void> answer_watchdog(std::shared_ptr<RelaySocket> socket, std::shared_ptr<std::atomic<bool>> fired) {
  co_await rt::system_clock().sleep_for(kE2eAnswerWait);
  fired->store(true);
  socket->shutdown();
}

enum class WaitEnd { message, closed, timeout };

// The next `e2e_handshake` data from the relay within 15 s; other control messages are dropped.
asio::awaitable<std::pair<WaitEnd, std::string>> next_e2e_handshake(std::shared_ptr<RelaySocket> socket) {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto watchdog = rt::spawn("e2e answer wait", answer_watchdog(socket, fired));
  std::pair<WaitEnd, std::string> out{WaitEnd::closed, {}};
  for (;;) {
    auto m = co_await decode_relay_message(*socket);
    if (!m) break;
    if (auto* hs = m->get<pc::ControlMessage::E2eHandshake>()) {
      out = {WaitEnd::message, std::move(hs->data)};
      break;
    }
  }
  watchdog.abort();
  if (fired->load()) out = {WaitEnd::timeout, {}};
  co_return out;
}

asio::awaitable<dorv::Result<void>> send_handshake(RelaySocket& socket, const std::vector<std::uint8_t>& out, bool first,
                                                   const SessionContext& ctx) {
  pc::ControlMessage::E2eHandshake m;
  m.data = opkey::b64url(out.data(), out.size());
  if (first) {
    m.operator_key = opkey::public_key_b64(ctx.operator_seed);
    m.grant = ctx.org_trust.grant;
  }
  pc::ControlMessage msg(std::move(m));
  auto bytes = pc::encode_message(msg);
  co_return co_await socket.send_binary(std::move(bytes));
}

asio::awaitable<dorv::Result<ch::E2eHandshake>> e2e_over_relay(std::shared_ptr<RelaySocket> socket,
                                                               const std::array<std::uint8_t, 32>& device_key,
                                                               std::shared_ptr<const dorv_turn::RawKeyIdentity> identity,
                                                               const SessionContext& ctx) {
  auto started = ch::start_e2e_client(device_key, std::move(identity));
  if (!started.ok()) co_return std::move(started).error();
  ch::E2eHandshake hs = std::move(*started);
  bool first = true;
  for (int passes = 0;; ++passes) {
    if (passes == kE2ePasses) co_return dorv::Error("the E2E handshake did not complete");
    auto out = ch::take_handshake_output(hs);
    if (!out.ok()) co_return std::move(out).error();
    if (!out->empty()) {
      auto sent = co_await send_handshake(*socket, *out, first, ctx);
      if (!sent.ok()) co_return std::move(sent).error();
      first = false;
    }
    if (hs.complete) co_return hs;
    auto [end, data] = co_await next_e2e_handshake(socket);
    if (end == WaitEnd::closed) co_return dorv::Error("the relay closed during the E2E handshake");
    if (end == WaitEnd::timeout) co_return dorv::Error("the device did not answer the E2E handshake in time");
    auto bytes = pc::decode_b64url(data);
    if (!bytes) co_return dorv::Error("the agent's e2e_handshake data is not base64url without padding");
    auto fed = ch::feed_handshake(hs, *bytes);
    if (!fed.ok()) co_return std::move(fed).error();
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

asio::awaitable<dorv::Result<void>> operator_session(SessionInputs in) {
  auto service_name = pc::parse_service_name(in.service);
  if (!service_name)
    co_return dorv::Error("invalid service name '" + in.service + "' (use ^[a-z0-9_-]+$, max 32 chars)");
  const auto started = std::chrono::steady_clock::now();
  const std::string sid = random_secret();
  auto socket = std::move(in.socket);
  in.data_plane->attached = true;

  auto ready = co_await await_agent_ready(socket, in.err);
  if (!ready.ok()) co_return std::move(ready).error();

  auto device_key = co_await pin_device_identity(in.context, in.device_name, ready->device_key, ready->vouch);
  if (!device_key.ok()) co_return std::move(device_key).error();

  auto identity = data_plane_identity(in.context);
  if (!identity.ok()) co_return std::move(identity).error();

  if (in.ensure_grant) co_await in.ensure_grant(in.context);

  // Without TURN credentials the data plane is the relay itself.
  const std::string reason = "no_creds";

  auto hs = co_await e2e_over_relay(socket, *device_key, *identity, in.context);
  if (!hs.ok()) co_return std::move(hs).error();
  record_device_pin(in.context, in.device_name);
  DORV_LOG_INFO(kTarget, "relay plane: end-to-end channel established");

  auto path = dp_path_message(sid, pc::PathKind::Relay, "ws", reason, std::chrono::steady_clock::now() - started,
                              std::nullopt);
  auto path_bytes = pc::encode_message(path);
  (void)co_await socket->send_binary(std::move(path_bytes));
  DORV_LOG_INFO(kTarget, "data plane: DO relay (sellado)");

  RelayLoopOptions loop;
  loop.device = in.device_name;
  loop.faults = in.faults;
  co_return co_await relay_stream_loop(std::move(socket), std::move(*hs), std::move(in.local_streams),
                                       std::move(*service_name), in.data_plane, std::move(loop));
}

}  // namespace dorv_cli::operator_
