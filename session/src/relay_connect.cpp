/*
 * Opens the control connection to the relay and reads its first answers. connect_relay turns the
 * configured URL into a WebSocket target, checks that the token may travel over it, performs the
 * upgrade and sends the Hello. await_agent_ready then runs relay_close_message against a watchdog,
 * which ends the pending read by shutting the socket down. decode_relay_message reads one message
 * at a time without a limit of its own. Both readers draw on next_control_payload, where nullopt
 * means that the connection has ended.
 */
#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "dorv/common/log.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/bounds.hpp"
#include "dorv/session/relay.hpp"

namespace dorv_session {

namespace {

// Reads the next binary control frame's payload; nullopt when the connection ended.
boost::asio::awaitable<std::optional<control::Bytes>> next_control_payload(RelaySocket& socket) {
  for (;;) {
    auto msg = co_await socket.recv();
    if (!msg) co_return std::nullopt;
    // Text messages, undecodable frames and frames of another kind are dropped silently and
    // reading goes on. Only a Control frame's payload reaches the callers, which report it
    // themselves if its content cannot be parsed.
    if (msg->kind != WsMessage::Kind::binary) continue;
    auto frame = control::decode_frame(msg->data);
    if (!frame.ok() || frame->kind != control::FrameKind::Control) continue;
    co_return std::move(frame->payload);
  }
}

std::string unparsable_text(const control::RelayFrameError& e) {
  std::string reason = control::fmt_relay_frame_error(e);
  // For InvalidControl the bare reason replaces the formatted text, since the sentence below
  // already says that the message could not be parsed.
  if (const auto* inv = std::get_if<control::RelayFrameError::InvalidControl>(&e.value)) reason = inv->reason;
  return "the relay sent a message this dorv can't parse (" + reason + "); relay/CLI protocol mismatch? update dorv";
}

void warn_unparsable(const control::RelayFrameError& e) { DORV_LOG_WARN(kTarget, "{}", unparsable_text(e)); }

}  // namespace

boost::asio::awaitable<dorv::Result<std::shared_ptr<RelaySocket>>> connect_relay(std::string relay_url,
                                                                                 std::string api_token,
                                                                                 std::string device_id) {
  const std::string url = relay_ws_url(relay_url, connect_path(device_id));
  DORV_CO_TRY_AS(WsTarget target, parse_ws_url(url));
  // Checked on the parsed target and before any connection is made, so the token never leaves the
  // machine over plain ws. A wss target passes with any host.
  if (!target.secure && !is_loopback_host(target.host))
    co_return dorv::Error("refusing to send the API token in the clear to " + target.host +
                          ": a plain http:// relay URL is only allowed for this machine (loopback); "
                          "use the relay's https:// URL");
  std::string auth = "Bearer " + api_token;
  // A CR or LF inside the token would end the header line early, so control characters are refused
  // before the request is built.
  if (!is_valid_header_value(auth)) co_return dorv::Error("failed to parse header value");

  WsConnectRequest req;
  req.target = std::move(target);
  // Reads req.target because target has just been moved from. Only TLS targets race their
  // addresses; a plain one is connected sequentially.
  req.race_addresses = req.target.secure;
  req.time_limit = relay_bounds().upgrade;
  req.headers.emplace_back("authorization", std::move(auth));
  auto outcome = co_await ws_connect(std::move(req));
  if (auto* failure = std::get_if<WsConnectFailure>(&outcome)) co_return relay_connect_error(*failure);
  auto socket = std::get<std::shared_ptr<RelaySocket>>(std::move(outcome));
  // The Hello goes out before the caller gets the socket, so nothing can be sent ahead of it. If
  // sending fails, the last reference is dropped here and the socket's destructor closes the
  // transport.
  auto hello = control::encode_message(hello_message());
  auto sent = co_await socket->send_binary(std::move(hello));
  if (!sent.ok()) co_return std::move(sent).error();
  co_return socket;
}

// Has three outcomes: an AgentReady, an Error when the relay refused or could not be understood,
// and an empty optional when the connection ended or some other message came first.
boost::asio::awaitable<dorv::Result<std::optional<AgentReady>>> relay_close_message(RelaySocket& socket) {
  using Msg = control::ControlMessage;
  for (;;) {
    auto payload = co_await next_control_payload(socket);
    if (!payload) co_return std::optional<AgentReady>();
    auto decoded = control::decode_message(*payload);
    // Reported as what it is: the relay did answer, in a form this build does not read.
    if (!decoded.ok()) co_return dorv::Error(unparsable_text(decoded.error()));
    Msg& m = *decoded;
    // Neither message settles the outcome, so the wait goes on. Passing over Unknown lets a relay
    // send message types that this build does not know.
    if (m.is<Msg::Welcome>() || m.is<Msg::Unknown>()) continue;
    if (auto* ready = m.get<Msg::AgentReady>()) co_return std::optional<AgentReady>(std::move(*ready));
    if (const auto* err = m.get<Msg::Error>()) {
      const std::string version = std::to_string(kProtocolVersion);
      switch (err->code) {
        case control::ErrorCode::ProtoUnsupported:
          co_return dorv::Error("the relay speaks a different protocol than this dorv (dorv/" + version +
                                "); update dorv");
        case control::ErrorCode::AgentOutdated:
          co_return dorv::Error("the device's agent is outdated (it predates dorv/" + version +
                                "); update it from the dashboard (Update) or run `dorv-agent update` on the "
                                "device");
        // The other codes are shown by name, with the relay's own text if there is one:
        // RateLimited with the message "slow down" ends in "(RateLimited: slow down)".
        default: {
          std::string text = "the relay refused the connection (";
          text += error_code_name(err->code);
          if (err->message) text += ": " + *err->message;
          text += ")";
          co_return dorv::Error(std::move(text));
        }
      }
    }
    co_return std::optional<AgentReady>();
  }
}

namespace {

// Shuts the socket down when the first answer has not come in time, so the pending read ends.
boost::asio::awaitable<void> first_answer_watchdog(std::shared_ptr<RelaySocket> socket,
                                                   std::shared_ptr<std::atomic<bool>> fired,
                                                   std::chrono::milliseconds limit) {
  co_await dorv::rt::system_clock().sleep_for(limit);
  // Set before the shutdown, because the shutdown is what wakes the reader, and await_agent_ready
  // must then find the flag already true.
  fired->store(true);
  socket->shutdown();
}

// Whole seconds print without a fraction: 15000 ms gives "15 s", 2500 ms gives "2.5 s".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return fmt::format("{:.1f} s", static_cast<double>(d.count()) / 1000.0);
}

}  // namespace

boost::asio::awaitable<dorv::Result<AgentReady>> await_agent_ready(std::shared_ptr<RelaySocket> socket,
                                                                   std::FILE* err) {
  const auto limit = relay_bounds().first_answer;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto watchdog = dorv::rt::spawn("first answer wait", first_answer_watchdog(socket, fired, limit));
  auto outcome = co_await relay_close_message(*socket);
  // Without this the watchdog would still run to its limit and shut down a socket that the session
  // is using by then.
  watchdog.abort();
  // Tested before the outcome: after a watchdog shutdown the read just ends with an empty
  // optional, which would otherwise be reported as an offline agent. An answer that arrives as the
  // limit strikes is dropped too, as its socket is already closing.
  if (fired->load())
    co_return dorv::Error("the relay accepted the connection but gave no answer within " + seconds_text(limit) +
                          " — it may be overloaded or broken; retry in a moment, and check the relay's status if "
                          "it persists");
  DORV_CO_TRY_AS(auto answer, std::move(outcome));
  if (!answer) {
    // Only a transport failure is blamed on the network. An empty answer after a regular close, or
    // after an unexpected message, is reported as an offline agent, with the longer text written
    // to err.
    if (auto end = socket->end(); end && end->kind == WsEnd::Kind::lost)
      co_return dorv::Error("the relay connection was lost before the relay answered (" + end->detail +
                            ") — check your network and retry");
    std::fwrite(kAgentOfflineText.data(), 1, kAgentOfflineText.size(), err);
    std::fflush(err);
    co_return dorv::Error("device agent offline");
  }
  co_return std::move(*answer);
}

// Returns nullopt both when the connection ended and when a message could not be parsed; only the
// logged warning tells them apart. Unlike in relay_close_message, an Error message is handed to
// the caller as it is.
boost::asio::awaitable<std::optional<control::ControlMessage>> decode_relay_message(RelaySocket& socket) {
  using Msg = control::ControlMessage;
  for (;;) {
    auto payload = co_await next_control_payload(socket);
    if (!payload) co_return std::nullopt;
    auto decoded = control::decode_message(*payload);
    if (!decoded.ok()) {
      warn_unparsable(decoded.error());
      co_return std::nullopt;
    }
    if (decoded->is<Msg::Welcome>() || decoded->is<Msg::Unknown>()) continue;
    co_return std::move(*decoded);
  }
}

}  // namespace dorv_session
