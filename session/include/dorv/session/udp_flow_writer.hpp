// The writer of one local UDP flow: sends each reply datagram from the flow relay's local socket
// back to the flow's client, until the flow's reply queue closes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "dorv/runtime/channel.hpp"
#include "dorv/turn/udp_socket.hpp"

namespace dorv_session {

using UdpReplyQueue = dorv::rt::Channel<std::vector<std::uint8_t>>;

// Send errors are dropped: neither logged nor retried; the writer goes on with the next reply.
boost::asio::awaitable<void> udp_flow_writer(dorv_turn::SocketAddr client, std::shared_ptr<dorv_turn::UdpSocket> socket,
                                             std::shared_ptr<UdpReplyQueue> replies);

}  // namespace dorv_session
