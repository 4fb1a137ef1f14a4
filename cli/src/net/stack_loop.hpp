// The accept loop of `net up`'s userspace stack: every flow that a local program opens into the
// virtual range is classified and handed to what serves it: the DNS responder for the DNS
// address, the device connector for a device address, or an orderly refusal.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "dorv/common/error.hpp"
#include "dorv/net/stack.hpp"
#include "net/backend.hpp"
#include "net/dns_responder.hpp"
#include "dorv/net/netconfig.hpp"

namespace dorv_net::stack {

// The DNS responder's two entry points, each serving one flow to the DNS address, port 53, to its
// end. An empty one drops such flows.
struct DnsServers {
  std::function<boost::asio::awaitable<void>(UdpFlowPtr)> udp;
  std::function<boost::asio::awaitable<void>(dorv_turn::LocalStreamPtr)> tcp;
};

// The DNS responder of the network: each flow gets its own copy of the settings.
DnsServers dns_servers(dorv_net::config::NetConfig config, std::shared_ptr<dorv_cli::net::NetBackend> backend,
                       DnsUpstreamsPtr upstreams);

// A connection of the stack as a local byte stream (for the DNS responder over TCP). Its use stays
// on the stack's strand.
dorv_turn::LocalStreamPtr as_local_stream(TcpConnPtr conn);

// Runs the stack over `device` on the calling coroutine's executor (one strand: the stack, this
// loop and every flow task run on it) until the device ends. Fails at once on an MTU below 1280,
// and at the end when the device loop ended on repeated failures.
boost::asio::awaitable<dorv::Result<void>> accept_loop(PacketDevicePtr device, dorv_net::config::NetConfig config,
                                                       std::shared_ptr<dorv_cli::net::NetBackend> backend,
                                                       DnsServers dns);

// The flow tasks, exposed for tests.
boost::asio::awaitable<void> reject_tcp(TcpConn& conn);
boost::asio::awaitable<void> serve_udp(UdpFlowPtr flow, std::shared_ptr<dorv_cli::net::NetBackend> backend,
                                       dorv_cli::net::Ipv4 address, std::uint16_t port, std::size_t max_reply);
boost::asio::awaitable<void> serve_ping(OtherPacket packet, std::shared_ptr<dorv_cli::net::NetBackend> backend,
                                        dorv_cli::net::Ipv4 address);

}  // namespace dorv_net::stack
