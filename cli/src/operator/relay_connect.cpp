/*
 * Opens the WebSocket to a relay for an operator and interprets the control messages that come
 * back. connect_relay checks the URL and the token, connects and sends the hello, then hands over
 * the socket. From there relay_close_message, with await_agent_ready on top of it, serves callers
 * that want a ready agent or the reason there is none, while decode_relay_message hands over the
 * message itself. Both read the one socket through next_control_payload, so a message taken by one
 * is not seen by the other.
 */
#include <cstring>

#include "dorv/common/log.hpp"
#include "operator/relay.hpp"

namespace dorv_cli::operator_ {

namespace {

// Reads the next binary control frame's payload; nullopt when the connection ended.
boost::asio::awaitable<std::optional<control::Bytes>> next_control_payload(RelaySocket& socket) {
  // Messages that aren't binary, frames that don't decode and frames of another kind are dropped
  // without a log line; the wait ends with a control frame or when recv yields nothing.
  for (;;) {
    auto msg = co_await socket.recv();
    if (!msg) co_return std::nullopt;
    if (msg->kind != WsMessage::Kind::binary) continue;
    auto frame = control::decode_frame(msg->data);
    if (!frame.ok() || frame->kind != control::FrameKind::Control) continue;
    co_return std::move(frame->payload);
  }
}

void warn_unparsable(const control::RelayFrameError& e) {
  std::string reason = control::fmt_relay_frame_error(e);
  if (const auto* inv = std::get_if<control::RelayFrameError::InvalidControl>(&e.value)) reason = inv->reason;
  DORV_LOG_WARN(kTarget,
                "the relay sent a message this dorv can't parse ({}); relay/CLI protocol mismatch? update dorv",
                reason);
}

}  // namespace

boost::asio::awaitable<dorv::Result<std::shared_ptr<RelaySocket>>> connect_relay(std::string relay_url,
                                                                                 std::string api_token,
                                                                                 std::string device_id) {
  const std::string url = relay_ws_url(relay_url, connect_path(device_id));
  DORV_CO_TRY_AS(WsTarget target, parse_ws_url(url));
  // The token travels in a request header, so this runs before a connection is opened: a secure
  // target passes whatever its host, a plain one only when the host is loopback.
  if (!target.secure && !is_loopback_host(target.host))
    co_return dorv::Error("refusing to send the API token in the clear to " + target.host +
                          ": a plain http:// relay URL is only allowed for this machine (loopback); "
                          "use the relay's https:// URL");
  std::string auth = "Bearer " + api_token;
  if (!is_valid_header_value(auth)) co_return dorv::Error("failed to parse header value");

  WsConnectRequest req;
  req.target = std::move(target);
  // Reads req.target because `target` was moved from just above.
  req.race_addresses = req.target.secure;
  req.headers.emplace_back("authorization", std::move(auth));
  auto outcome = co_await ws_connect(std::move(req));
  if (auto* failure = std::get_if<WsConnectFailure>(&outcome)) co_return relay_connect_error(*failure);
  auto socket = std::get<std::shared_ptr<RelaySocket>>(std::move(outcome));
  // The hello is sent before the socket is returned, so a caller never holds a connection on which
  // it is still owed.
  auto hello = control::encode_message(hello_message());
  auto sent = co_await socket->send_binary(std::move(hello));
  if (!sent.ok()) co_return std::move(sent).error();
  co_return socket;
}

// Has three results: the ready agent, an error when the relay sent one, and an empty optional when
// the connection ended, a message could not be parsed or one of another type arrived. Callers have
// to test both the Result and the optional.
boost::asio::awaitable<dorv::Result<std::optional<AgentReady>>> relay_close_message(RelaySocket& socket) {
  using Msg = control::ControlMessage;
  for (;;) {
    auto payload = co_await next_control_payload(socket);
    if (!payload) co_return std::optional<AgentReady>();
    auto decoded = control::decode_message(*payload);
    if (!decoded.ok()) {
      warn_unparsable(decoded.error());
      co_return std::optional<AgentReady>();
    }
    Msg& m = *decoded;
    // Unknown types are passed over like Welcome, so a message type this build doesn't know
    // doesn't end the wait.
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

// Turns the empty answer into a failure and prints the offline text to `err`; an error from the
// relay passes through without that text.
boost::asio::awaitable<dorv::Result<AgentReady>> await_agent_ready(RelaySocket& socket, std::FILE* err) {
  DORV_CO_TRY_AS(auto answer, co_await relay_close_message(socket));
  if (!answer) {
    std::fwrite(kAgentOfflineText.data(), 1, kAgentOfflineText.size(), err);
    std::fflush(err);
    co_return dorv::Error("device agent offline");
  }
  co_return std::move(*answer);
}

// Unlike relay_close_message, it leaves Error messages for the caller to interpret. nullopt stands
// for a closed connection as well as an unparsable message; only the second is logged.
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

}  // namespace dorv_cli::operator_
