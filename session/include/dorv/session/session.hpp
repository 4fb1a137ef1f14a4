// One operator's conversation with one device service: from an open relay WebSocket (hello sent)
// through the agent's answer, the identity and grant checks, the end-to-end handshake inside
// `e2e_handshake` messages, to the relay stream phase that carries every local stream, and back to
// a clean end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/error.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/data_plane.hpp"
#include "dorv/turn/turn_config.hpp"
#include "dorv/session/identity.hpp"
#include "dorv/session/queues.hpp"
#include "dorv/session/relay_ws.hpp"
#include "dorv/session/streams.hpp"

namespace dorv_session {

inline constexpr int kE2ePasses = 8;
inline constexpr std::chrono::seconds kE2eAnswerWait{15};

struct SessionInputs {
  std::shared_ptr<RelaySocket> socket;  // from connect_relay, hello already sent
  std::string service;                  // as the user gave it (may be empty)
  std::string device_name;              // for messages
  SessionContext context;               // operator key, org trust, relay, token, paths, device id
  std::shared_ptr<LocalStreamQueue> local_streams;
  std::shared_ptr<dorv_turn::DataPlane> data_plane;
  std::FILE* err = stderr;  // where the agent-offline text goes
  std::shared_ptr<StreamFaults> faults;  // unclean stream ends noted for the caller (may be null)
  // The first stream is opened as soon as the relay path stands, before a local connection
  // comes (see RelayLoopOptions::open_ahead): for a client started beside the session.
  bool open_first_stream_ahead = false;
  // Makes sure this machine's operator grant is current before the handshake; never fails the
  // session. The console's org code provides it; none skips the check.
  std::function<boost::asio::awaitable<void>(SessionContext&)> ensure_grant;
  // The TURN credentials, still being fetched when the session starts (none: no task); joined only
  // once the session needs them. Without credentials the session goes through the relay.
  std::optional<dorv::rt::Task<std::optional<dorv_turn::TurnSettings>>> turn;
  // Forgets the cached credentials of this relay when the data plane could not be set up with
  // them (the console's cache provides it; none forgets nothing).
  std::function<void()> forget_turn_creds;
};

// True when the agent offers "path_upgrade" and neither DORV_NO_UPGRADE nor DORV_FORCE_TLS is
// present in the environment (any value counts).
bool path_upgrade_enabled(const std::vector<std::string>& agent_features);

// `dp_path` with connectMs = whole milliseconds of `elapsed`; never carries `attempts`.
dorv_protocol::control::ControlMessage dp_path_message(std::string sid, dorv_protocol::control::PathKind path, std::string transport,
                                        std::optional<std::string> reason, std::chrono::nanoseconds elapsed,
                                        std::optional<std::uint64_t> punch_ms);

// Runs the session. Success when the caller ends it (the local streams queue ends, or the data
// plane is closed, or its QUIC connection closes); an error for every failure before the stream
// phase, and for a relay stream phase that the relay ended under it (connection lost, closed,
// silent, or data that failed its end-to-end check). With TURN credentials the data plane is
// negotiated first (QUIC direct or over TURN); the relay itself, sealed end to end, is the
// fallback, and `dp_path` tells the relay which path was taken and why.
boost::asio::awaitable<dorv::Result<void>> operator_session(SessionInputs in);

}  // namespace dorv_session
