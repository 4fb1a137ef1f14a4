/*
 * Turns a list of TURN URLs into settings and finds in them the servers to use over UDP. The first
 * UDP server becomes the host, or else a default one on port 3478, and the full list is kept. The
 * other functions work from those results to list servers, ports and URLs; nothing here opens a
 * connection.
 */
#include "dorv/turn/turn_config.hpp"

#include <charconv>

namespace dorv_turn {
namespace {

bool is443(std::string_view server) {
  std::size_t colon = server.rfind(':');
  return colon != std::string_view::npos && server.substr(colon + 1) == "443";
}

}  // namespace

// "turn:host:3478?transport=udp" gives "host:3478". On false `server` keeps its old value.
bool udp_turn_server(std::string_view url, std::string& server) {
  constexpr std::string_view scheme = "turn:";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return false;  // no query: it cannot name the transport
  if (rest.substr(q + 1).find("transport=udp") == std::string_view::npos) return false;
  server.assign(rest.substr(0, q));
  return true;
}

TurnSettings turn_config_from_urls(std::vector<std::string> urls, std::string username,
                                   std::string credential) {
  TurnSettings s;
  bool found = false;
  for (const std::string& url : urls)
    if ((found = udp_turn_server(url, s.host))) break;
  if (!found) s.host = std::string(default_turn_host) + ":3478";
  s.urls = std::move(urls);
  s.username = std::move(username);
  s.credential = std::move(credential);
  return s;
}

std::vector<UdpServer> turn_udp_servers(const TurnSettings& settings) {
  // The chosen host comes first, so a URL that names it again is skipped below.
  std::vector<UdpServer> out{{settings.host, is443(settings.host)}};
  std::string server;
  for (const std::string& url : settings.urls) {
    if (!udp_turn_server(url, server)) continue;
    bool seen = false;
    for (const UdpServer& s : out) seen = seen || s.server == server;
    if (!seen) out.push_back({server, is443(server)});
  }
  return out;
}

std::vector<std::uint16_t> turn_host_ports(const std::vector<UdpServer>& servers, std::string_view host) {
  std::vector<std::uint16_t> out;
  for (const UdpServer& s : servers) {
    std::string_view text = s.server;
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.substr(0, colon) != host) continue;
    std::string_view digits = text.substr(colon + 1);
    if (digits.empty()) continue;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The port must be digits to the end and fit 16 bits: "443x" and "70000" are both passed over.
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) continue;
    out.push_back(static_cast<std::uint16_t>(port));
  }
  return out;
}

std::vector<std::string> offer_turn_urls(const TurnSettings& settings) {
  // A URL is built from the host only when none were given.
  if (!settings.urls.empty()) return settings.urls;
  return {"turn:" + settings.host + "?transport=udp"};
}

}  // namespace dorv_turn
