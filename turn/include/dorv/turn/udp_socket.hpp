// The transport's UDP sockets: a shared socket with one reader and any number of senders, the
// any-address bind, the socket option every UDP socket of the transport gets, the STUN binding
// probe, and conversions between socket addresses and the STUN codec's addresses.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dorv/common/error.hpp"
#include "dorv/turn/datagram_conn.hpp"
#include "dorv/turn/stun.hpp"

namespace dorv_turn {

// One UDP socket shared by reference count; it closes when the last holder lets go. Receives come
// from one reader task at a time; sends may come from any task or thread at once.
class UdpSocket {
 public:
  explicit UdpSocket(boost::asio::ip::udp::socket socket);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  dorv::Result<SocketAddr> local_addr() const;
  // The next datagram, cut to the buffer (a cut datagram counts as received). Cancellable.
  boost::asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf);
  // One datagram at once, from the calling thread.
  dorv::Result<std::size_t> send_to(std::span<const std::uint8_t> data, const SocketAddr& to);
  // The datagrams laid back to back in `data` (their sizes in `sizes`) to `to`: runs of equal
  // sizes, and one shorter datagram that may end a run, in one offloaded send each. Waits while
  // the socket is full; a send it refuses otherwise is dropped, as a single datagram's would be.
  // Ends early once the socket is closed.
  boost::asio::awaitable<void> send_batch(const SocketAddr& to, std::span<const std::uint8_t> data,
                                          std::span<const std::size_t> sizes);
  boost::asio::ip::udp::socket& raw() { return socket_; }

 private:
  boost::asio::ip::udp::socket socket_;
};

// Binds 0.0.0.0:0 on the calling task's executor, then switches off connection-reset reports.
boost::asio::awaitable<dorv::Result<std::shared_ptr<UdpSocket>>> bind_udp_any();

namespace winsock {
// Switches off the report of connection resets on `socket`; a failure is logged (debug) only.
void disable_udp_connreset(UdpSocket& socket);
}  // namespace winsock

// The probe's request: a Binding request header without attributes, with a fixed transaction id.
std::array<std::uint8_t, 20> stun_probe_request();
// True when a datagram came back from a Binding request sent to `target` ("host:port") within
// 1.5 s; false in every other case.
boost::asio::awaitable<bool> stun_probe(std::string target);

// "192.0.2.1:3478" or "[2001:db8::1]:3478" to a socket address; nothing else is accepted.
dorv::Result<SocketAddr> parse_socket_addr(std::string_view text);
// The same texts back.
std::string format_socket_addr(const SocketAddr& a);
stun::Addr to_stun_addr(const SocketAddr& a);
SocketAddr to_socket_addr(const stun::Addr& a);

}  // namespace dorv_turn
