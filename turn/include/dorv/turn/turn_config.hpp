// The TURN settings of one connection, made from the ICE server entry the relay handed out, and
// what the transport derives from them: the primary UDP server, the UDP servers to try, and the
// TURN URLs offered to the device agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The built-in TURN server host: with ":3478" the UDP server when the relay names none, and on
// TCP port 443 the TURN-over-TLS server. A build setting.
#ifndef DORV_DEFAULT_TURN_HOST
#define DORV_DEFAULT_TURN_HOST "turn.dorv.invalid"
#endif

namespace dorv_turn {

inline constexpr std::string_view default_turn_host = DORV_DEFAULT_TURN_HOST;

struct TurnSettings {
  std::string host;               // primary UDP server, host ":" port as written in its URL
  std::vector<std::string> urls;  // as the caller passed them
  std::string username;
  std::string credential;  // secret: never logged or shown

  bool operator==(const TurnSettings&) const = default;
};

struct UdpServer {
  std::string server;  // host ":" port
  bool is443 = false;  // the text after the last ":" is exactly "443"

  bool operator==(const UdpServer&) const = default;
};

// The server part of a URL that names a UDP TURN server ("turn:" then the text before the first
// "?", whose query holds "transport=udp"), or none.
bool udp_turn_server(std::string_view url, std::string& server);

// `host` from the first URL that qualifies, else `default_turn_host` ":3478". Never fails.
TurnSettings turn_config_from_urls(std::vector<std::string> urls, std::string username,
                                   std::string credential);

// The primary server first, then every other qualifying URL's server in order, without repeats.
std::vector<UdpServer> turn_udp_servers(const TurnSettings& settings);

// The ports the list gives for `host` (entries "host:port" with a decimal port up to 65535).
std::vector<std::uint16_t> turn_host_ports(const std::vector<UdpServer>& servers, std::string_view host);

// The URLs for a data-plane offer: `urls`, or one URL made from `host` when there are none.
std::vector<std::string> offer_turn_urls(const TurnSettings& settings);

}  // namespace dorv_turn
