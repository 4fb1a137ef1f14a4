// The lab agent's side of relay streams: after agent_ready it answers the operator's end-to-end
// handshake (the e2e_handshake messages), and for each OPEN connects to the local service its
// catalogue names — TCP, or UDP behind the "dud1" record format — and carries the stream's sealed
// records both ways. A service outside the catalogue is refused with a reject frame; relay pings
// are answered with pongs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/protocol/control/frame.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/common/error.hpp"
#include "dorv/turn/local_stream.hpp"
#include "dorv/session/relay_ws.hpp"
#include "dorv/session/opkey.hpp"

namespace dorv_lab_agent {

struct ServiceTarget {
  std::string name;
  bool udp = false;
  bool deny = false;  // refused with "unauthorized_service"
  std::string host;
  std::uint16_t port = 0;
};

// "NAME=tcp:HOST:PORT", "NAME=udp:HOST:PORT" or "NAME=deny"; HOST an IPv4 literal.
dorv::Result<ServiceTarget> parse_service_arg(std::string_view text);

// The device's answer to a relay ping frame: a pong frame with the ping's stream id and payload.
std::vector<std::uint8_t> pong_frame(const dorv_protocol::control::RelayFrame& ping);

// The reject text for a service the catalogue does not name.
inline constexpr std::string_view kUnknownService = "unknown_service";

// How the device meets a data-plane offer.
struct DataPlaneOptions {
  enum class Mode { answer, silent, refuse };
  Mode mode = Mode::answer;
  dorv_protocol::control::ErrorCode refuse_code = dorv_protocol::control::ErrorCode::RateLimited;
  bool relay_tls = false;  // this agent's relay runs over TURN over TLS
};

struct DeviceStreamsOptions {
  dorv_session::opkey::Seed seed;  // the device identity key
  std::vector<ServiceTarget> services;
  DataPlaneOptions data_plane;
  std::function<void(std::string_view)> status;  // one line per data-plane event (may be empty)
};

// Connects the service a stream names, as the relay path does: TCP, or UDP behind "dud1" records.
boost::asio::awaitable<dorv::Result<dorv_turn::LocalStreamPtr>> connect_service(const ServiceTarget& target);

// Serves one paired operator connection until it ends.
boost::asio::awaitable<void> serve_device_streams(std::shared_ptr<dorv_session::RelaySocket> socket,
                                                  DeviceStreamsOptions options);

}  // namespace dorv_lab_agent
