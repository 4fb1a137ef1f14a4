// The virtual network's device connector as its clients see it (the SOCKS5 proxy, and the stack
// and DNS responder of `net up`): a device name to its virtual address, a byte stream to a TCP
// port of the device behind an address, a UDP flow to a UDP port of it, and whether it answers a
// ping. Every refusal of a flow is a ConnectError.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/turn/local_stream.hpp"

namespace dorv_cli::net {

using Ipv4 = boost::asio::ip::address_v4;

// Why a flow was refused. NoDevice: no data; NotExposed: port and device (name); Offline: device;
// Denied: what and reason; Other: reason (the whole text).
struct ConnectError {
  enum class Kind { NoDevice, NotExposed, Offline, Denied, Other };
  Kind kind = Kind::Other;
  std::uint16_t port = 0;
  std::string device;
  std::string what;
  std::string reason;

  static ConnectError no_device() { return {Kind::NoDevice}; }
  static ConnectError not_exposed(std::uint16_t port, std::string device) {
    return {Kind::NotExposed, port, std::move(device)};
  }
  static ConnectError offline(std::string device) { return {Kind::Offline, 0, std::move(device)}; }
  static ConnectError denied(std::string what, std::string reason) {
    return {Kind::Denied, 0, {}, std::move(what), std::move(reason)};
  }
  static ConnectError other(std::string text) { return {Kind::Other, 0, {}, {}, std::move(text)}; }

  // "no device for that address", "port {} on {} is not an exposed service (…)", "device {} is
  // offline", "denied for {}: {}", or the text of Other.
  std::string display() const;
};

// One UDP flow to a device service. Dropping it closes the flow on its channel.
class UdpFlowHandle {
 public:
  virtual ~UdpFlowHandle() = default;
  // Queues one datagram at once; fails when the channel is closed or the payload is 65536 bytes
  // or more.
  virtual dorv::Result<void> send(std::span<const std::uint8_t> payload) = 0;
  // The next datagram from the device service; none once the flow or its channel has ended.
  virtual boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv() = 0;
};
using UdpFlowPtr = std::unique_ptr<UdpFlowHandle>;

class NetBackend {
 public:
  virtual ~NetBackend() = default;
  // The device's virtual IPv4 address, or none when no device has that name.
  virtual boost::asio::awaitable<std::optional<Ipv4>> resolve_name(std::string name) = 0;
  virtual boost::asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, ConnectError>> connect_tcp(
      Ipv4 address, std::uint16_t port) = 0;
  virtual boost::asio::awaitable<std::variant<UdpFlowPtr, ConnectError>> connect_udp(Ipv4 address,
                                                                                     std::uint16_t port) = 0;
  virtual boost::asio::awaitable<bool> ping(Ipv4 address) = 0;
};

}  // namespace dorv_cli::net
