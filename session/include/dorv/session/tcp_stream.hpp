// A local TCP connection as a session's local stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>

#include "dorv/common/error.hpp"
#include "dorv/turn/local_stream.hpp"

namespace dorv_session {

// Nagle's algorithm is switched off (a failure is ignored).
dorv_turn::LocalStreamPtr tcp_local_stream(boost::asio::ip::tcp::socket socket);

// Connects to host:port (an address literal) on the calling coroutine's executor.
boost::asio::awaitable<dorv::Result<dorv_turn::LocalStreamPtr>> connect_tcp_stream(std::string host,
                                                                                   std::uint16_t port);

}  // namespace dorv_session
