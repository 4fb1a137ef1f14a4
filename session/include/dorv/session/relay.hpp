// The relay control connection of an operator session: the WebSocket URL, the connect with the
// token in the authorization header and the operator's `hello`, the wording of refusals, the
// relay's first deciding answer, and the reader of control messages during set-up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/error.hpp"
#include "dorv/session/relay_ws.hpp"

namespace dorv_session {

namespace control = dorv_protocol::control;

inline constexpr std::string_view kTarget = "dorv_session";
inline constexpr std::string_view kOperatorVersion = "0.2.56";
inline constexpr std::uint32_t kProtocolVersion = 1;

// Trailing "/" removed; "https" → "wss", else "http" → "ws", else unchanged; then `path`.
std::string relay_ws_url(std::string_view base, std::string_view path);
// `text` percent-encoded for use as one query value (everything but A-Z a-z 0-9 - . _ ~).
std::string encode_query_value(std::string_view text);
// "/connect?device=" and the device id as a query value.
std::string connect_path(std::string_view device_id);
// True for "localhost" (and names under it), 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);
// True when `value` may stand in an HTTP header (no control characters but tab).
bool is_valid_header_value(std::string_view value);

// The operator's hello: proto 1, role operator, version "0.2.56", no features, no platform.
control::ControlMessage hello_message();

// The user-facing error for a failed WebSocket connect (fixed texts for 401, 403 and 404).
dorv::Error relay_connect_error(const WsConnectFailure& failure);

// 16 random bytes as base64url without padding (22 characters).
std::string new_session_id();
std::string random_secret();

// The error kind that carries a data-plane fallback reason code; the code is the link's message.
inline constexpr std::string_view kRelayFallbackKind = "RelayFallback";
dorv::Error relay_fallback(std::string reason_code);
// The reason code of the first RelayFallback in the chain (outermost first), else "setup_failed".
std::string setup_failure_reason(const dorv::Error& error);

// Debug names of the relay's error codes ("ProtoUnsupported", …, "Unknown").
std::string_view error_code_name(control::ErrorCode code);

// Opens the relay WebSocket for `device_id` and sends the operator's hello. No time limit of its
// own. A ws:// (http://) relay URL is accepted only for a loopback host, since the token would
// travel in the clear.
boost::asio::awaitable<dorv::Result<std::shared_ptr<RelaySocket>>> connect_relay(std::string relay_url,
                                                                                 std::string api_token,
                                                                                 std::string device_id);

using AgentReady = control::ControlMessage::AgentReady;

// The relay's first deciding answer after hello: the agent's agent_ready, none (the socket ended
// or failed, agent_offline or any other deciding message), the refusal of an `error` message, or
// an error for a control message that does not parse.
boost::asio::awaitable<dorv::Result<std::optional<AgentReady>>> relay_close_message(RelaySocket& socket);

// The text an operator sees when the device agent is not connected (129 bytes with its line feed).
inline constexpr std::string_view kAgentOfflineText =
    "dorv: the device agent is offline (not connected to the relay). Check it with `dorv status "
    "<device>` and retry once it's online.\n";
// relay_close_message within the first-answer bound, with no answer reported as the offline text
// on `err` and the error "device agent offline" — unless the connection broke or the bound ran
// out, each of which has its own error.
boost::asio::awaitable<dorv::Result<AgentReady>> await_agent_ready(std::shared_ptr<RelaySocket> socket,
                                                                   std::FILE* err);

// The next control message during set-up: skips non-binary messages, undecodable and non-control
// frames, welcome and unknown kinds; nullopt when the connection ended or a control payload did not
// parse (with a warning).
boost::asio::awaitable<std::optional<control::ControlMessage>> decode_relay_message(RelaySocket& socket);

}  // namespace dorv_session
