// The local side of the connect-style commands: a TCP forwarder that hands every accepted
// connection to the session through the local-connection queue, and a UDP forwarder that carries
// the datagrams of every local client address as one flow of a UDP-over-stream channel, the whole
// channel riding one stream of the session.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>

#include "dorv/runtime/clock.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/queues.hpp"
#include "dorv/turn/udp_channel.hpp"

namespace dorv_session {

inline constexpr std::chrono::seconds kUdpSweep{15};
inline constexpr std::chrono::seconds kUdpIdle{30};
inline constexpr int kUdpSendBuffer = 65535 + 4096;

struct LocalForwarder {
  std::shared_ptr<LocalStreamQueue> rx;
  dorv::rt::Task<void> task;
};

// Creates the 64-entry queue and spawns serve_local_listener; call on the runtime.
LocalForwarder spawn_local_forwarder(boost::asio::ip::tcp::acceptor listener);

// Pause after a failed accept: an error that persists (no descriptors left, say) must not spin.
inline constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Accepts connections and queues them (waiting for room) until the queue's receiver is gone. A
// failed accept is logged (once per run of failures) and retried after kAcceptRetryPause on `clock`.
boost::asio::awaitable<void> serve_local_listener(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener,
                                                  LocalStreamSender tx, dorv::rt::Clock& clock = dorv::rt::system_clock());

// Relays the local UDP socket's datagrams over one UDP-over-stream channel whose stream face it
// queues as one local connection; one flow per client address, closed after 30 s of silence.
boost::asio::awaitable<void> udp_flow_relay(std::shared_ptr<boost::asio::ip::udp::socket> socket, LocalStreamSender tx);

// Sends the flow's datagrams from the device back to the client.
boost::asio::awaitable<void> udp_flow_reply(std::shared_ptr<dorv_turn::udp::PayloadQueue> flow,
                                            boost::asio::ip::udp::endpoint client,
                                            std::shared_ptr<boost::asio::ip::udp::socket> socket);

}  // namespace dorv_session
