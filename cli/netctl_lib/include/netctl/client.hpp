// The client side of the control socket: one request and one reply per connection, with a bound
// on the reply's size and on the time the server may take, so a wedged `net up` cannot hang
// `net status`, `net down` or `logout`.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "dorv/common/error.hpp"
#include "dorv/platform/unix_socket.hpp"
#include "netctl/protocol.hpp"

namespace dorv_cli::netctl {

inline constexpr int kConnectAttempts = 20;
inline constexpr std::chrono::milliseconds kBusyPause{25};

inline constexpr std::string_view kNotRunning =
    "dorv net isn't running (no control pipe) — start it with `dorv net up`";

struct ClientOptions {
  std::filesystem::path socket;  // empty: the socket of the pipe name for this user
  std::chrono::milliseconds reply_wait = kReplyTimeout;
  std::size_t max_reply = kMaxReplyBytes;
  std::function<void(std::chrono::milliseconds)> pause;  // empty: sleep
};

// The socket file of `pipe_name` for this process's user.
std::filesystem::path socket_for(std::string_view pipe_name);

// Runs `attempt` until it does not report busy, pausing 25 ms after each busy answer; after the
// 20th busy answer and its pause the result is "control pipe busy" (timed-out kind).
using ConnectAttempt =
    std::function<dorv::Result<dorv::platform::UnixStream>(dorv::platform::UnixStream::ConnectFailure&)>;
dorv::Result<dorv::platform::UnixStream> connect_with_retries(
    const ConnectAttempt& attempt, const std::function<void(std::chrono::milliseconds)>& pause);

// Opens the control socket of `pipe_name`; the error is the system's (or "control pipe busy").
dorv::Result<dorv::platform::UnixStream> connect(std::string_view pipe_name, const ClientOptions& options = {});

// One whole exchange on a fresh connection. A failed connection gets the "isn't running" line over
// its cause; write and read failures, a reply too large or too slow, and an unreadable reply are
// returned without added context.
dorv::Result<Response> request(std::string_view pipe_name, const Request& req, const ClientOptions& options = {});

}  // namespace dorv_cli::netctl
