// The standard-input bridge of `stdio`: standard input and output joined to the session through
// one loopback TCP connection (the internal bridge) that the session carries like any local
// connection. Console reads and writes run on the blocking pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

namespace dorv_session {

inline constexpr std::size_t kStdioBuffer = 16384;

// The internal bridge, shared by the two tasks (one reads it, the other writes it).
using BridgeSocket = std::shared_ptr<boost::asio::ip::tcp::socket>;

// Standard input (`in_fd`) to the bridge until end of input or an error, then a half-close of the
// bridge's sending direction, so the device's output can still arrive.
boost::asio::awaitable<void> stdio_bridge_task(BridgeSocket bridge, int in_fd = 0);

// How the output side ended: the session's clean end of the stream; the bridge reset or failed
// (the stream was cut: the session says why); standard output refused a write (its reader left).
enum class BridgeEnd { end_of_input, broken, output_closed };

// The bridge to standard output (`out_fd`): each read of at most 16384 bytes written whole at once.
// Ends at the bridge's end of input or on any error.
boost::asio::awaitable<BridgeEnd> stdio_blocking_io(BridgeSocket bridge, int out_fd = 1);

}  // namespace dorv_session
