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

namespace dorv_cli::socks {

inline constexpr std::string_view kTarget = "dorv_cli::socks";
inline constexpr std::chrono::seconds kNegotiationLimit{10};

// Why the device connector could not open a stream.
struct ConnectError {
  enum class Kind { NoDevice, NotExposed, Offline, Denied, Other };
  Kind kind = Kind::Other;
  std::uint16_t port = 0;
  std::string device;
  std::string what;
  std::string reason;
};

// The two dial operations of the virtual network that the proxy uses.
class NetBackend {
 public:
  virtual ~NetBackend() = default;
  // The device's virtual IPv4 address, or none when no device has that name.
  virtual boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> resolve_name(std::string name) = 0;
  virtual boost::asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, ConnectError>> connect_tcp(
      boost::asio::ip::address_v4 address, std::uint16_t port) = 0;
};

// The REP code for a failed connect: NoDevice 4, NotExposed 5, Offline 3, Denied 2, Other 1.
std::uint8_t reply_code(const ConnectError& e);

// The 10-byte reply: 05 REP 00 01 0.0.0.0 port 0.
std::array<std::uint8_t, 10> reply_bytes(std::uint8_t rep);

// Serves one accepted client: negotiation (bounded by 10 s), the dial, the reply, then the copy
// in both directions until both have ended.
boost::asio::awaitable<void> serve_client(boost::asio::ip::tcp::socket client, std::shared_ptr<NetBackend> net,
                                          std::string suffix);

}  // namespace dorv_cli::socks
