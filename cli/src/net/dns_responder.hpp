// The virtual network's DNS responder on the network's DNS address, port 53: answers for device
// names under the domain from the connector's address table, over UDP flows and TCP connections
// (RFC 1035 §4.2.2 framing). It keeps no state between queries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/runtime/sync.hpp"
#include "dorv/turn/local_stream.hpp"
#include "net/backend.hpp"
#include "dorv/net/netconfig.hpp"

namespace dorv_net::stack {

// Upstream resolvers for names outside the domain, shared by every DNS task of one network. No
// setting fills the list, so every query is answered here; names outside the domain are never
// forwarded.
struct DnsUpstreams {
  std::shared_mutex mu;
  std::vector<boost::asio::ip::udp::endpoint> servers;
  dorv::rt::Semaphore permits{256};
};
using DnsUpstreamsPtr = std::shared_ptr<DnsUpstreams>;

// How long a UDP flow may stay silent and a TCP connection may take to send its next length.
inline constexpr std::chrono::milliseconds kDnsIdle{2000};
inline constexpr std::size_t kDnsUdpBuffer = 1500;
inline constexpr std::size_t kDnsTcpMax = 4096;

// The reply to one query, or none (unparsable, no question, or a domain that is no DNS name).
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> answer_dns(std::span<const std::uint8_t> query,
                                                                          dorv_net::config::NetConfig cfg,
                                                                          dorv_cli::net::NetBackend& backend,
                                                                          DnsUpstreamsPtr upstreams);

// One UDP flow to the DNS address, as the stack hands it over.
class DnsDatagramFlow {
 public:
  virtual ~DnsDatagramFlow() = default;
  // The next datagram into `buf` (its size, 0 when the flow has ended).
  virtual boost::asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
  virtual boost::asio::awaitable<dorv::Result<void>> send(std::span<const std::uint8_t> datagram) = 0;
  // Ends a pending recv at once.
  virtual void cancel() = 0;
};

// Answers the flow's datagrams until it stays silent for `idle`, ends, or fails.
boost::asio::awaitable<void> serve_dns_udp(DnsDatagramFlow& flow, dorv_net::config::NetConfig cfg,
                                           std::shared_ptr<dorv_cli::net::NetBackend> backend,
                                           DnsUpstreamsPtr upstreams, std::chrono::milliseconds idle = kDnsIdle);

// Length-framed queries in sequence until a length does not arrive within `idle`, a length is 0
// or above 4096, or a read or write fails.
boost::asio::awaitable<void> dns_tcp_exchange(dorv_turn::LocalStream& stream, const dorv_net::config::NetConfig& cfg,
                                              dorv_cli::net::NetBackend& backend, DnsUpstreamsPtr upstreams,
                                              std::chrono::milliseconds idle = kDnsIdle);

// The task of one TCP connection: the exchange, then the stream is dropped without a shutdown.
boost::asio::awaitable<void> serve_dns_tcp(dorv_turn::LocalStreamPtr stream, dorv_net::config::NetConfig cfg,
                                           std::shared_ptr<dorv_cli::net::NetBackend> backend,
                                           DnsUpstreamsPtr upstreams, std::chrono::milliseconds idle = kDnsIdle);

// Answers every datagram of a bound UDP socket to its sender until the socket fails or is
// closed: the responder on a plain socket rather than on flows of the stack.
boost::asio::awaitable<void> serve_dns_udp_socket(boost::asio::ip::udp::socket& socket, dorv_net::config::NetConfig cfg,
                                                  std::shared_ptr<dorv_cli::net::NetBackend> backend,
                                                  DnsUpstreamsPtr upstreams);

}  // namespace dorv_net::stack
