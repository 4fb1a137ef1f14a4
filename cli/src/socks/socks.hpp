// The client handler of the local SOCKS5 proxy: CONNECT only, no authentication, and only names
// under the device domain, dialled through the virtual network's device connector.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "dorv/turn/local_stream.hpp"
#include "net/backend.hpp"

namespace dorv_cli::socks {

inline constexpr std::string_view kTarget = "dorv_cli::socks";
inline constexpr std::chrono::seconds kNegotiationLimit{10};

// The device connector the proxy dials through, and its refusal of a flow.
using ConnectError = dorv_cli::net::ConnectError;
using NetBackend = dorv_cli::net::NetBackend;

// The REP code for a failed connect: NoDevice 4, NotExposed 5, Offline 3, Denied 2, Other 1.
std::uint8_t reply_code(const ConnectError& e);

// The 10-byte reply: 05 REP 00 01 0.0.0.0 port 0.
std::array<std::uint8_t, 10> reply_bytes(std::uint8_t rep);

// Serves one accepted client: negotiation (bounded by 10 s), the dial, the reply, then the copy
// in both directions until both have ended.
boost::asio::awaitable<void> serve_client(boost::asio::ip::tcp::socket client, std::shared_ptr<NetBackend> net,
                                          std::string suffix);

}  // namespace dorv_cli::socks
