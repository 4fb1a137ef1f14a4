// The IPv6 direct side and the dual-stack direct connection: an IPv6-only socket with this
// machine's IPv6 addresses and, with a global address, the reflexive address of one STUN exchange
// with the TURN server; `DualConn` joins it with the IPv4 direct connection, picking the socket
// by the family of each target and merging what both receive into one queue.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/sync.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/turn/datagram_conn.hpp"
#include "dorv/turn/udp_socket.hpp"

namespace dorv_turn {

struct GatherResult;
namespace demux {
class ChannelConn;
class DirectReads;
}

// A UDP socket as a datagram connection of its own (no demultiplexer in front).
class SocketConn final : public DatagramConn {
 public:
  explicit SocketConn(std::shared_ptr<UdpSocket> socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<dorv::Result<void>> connect(SocketAddr) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override;
  dorv::Result<SocketAddr> local_addr() const override { return socket_->local_addr(); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  // Does nothing: the socket may be shared, and a receive on it ends when its task is aborted
  // (the dual-stack connection's close does that for its readers).
  boost::asio::awaitable<dorv::Result<void>> close() override;
  const std::type_info& type() const noexcept override { return typeid(SocketConn); }
  std::shared_ptr<UdpSocket> send_socket(const SocketAddr&) const override { return socket_; }
  const std::shared_ptr<UdpSocket>& socket() const { return socket_; }

 private:
  std::shared_ptr<UdpSocket> socket_;
  dorv::rt::Mutex rx_lock_;
};

namespace dual {

inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr std::chrono::milliseconds kStunBudget{900};

struct Ipv6Side {
  std::shared_ptr<UdpSocket> socket;
  std::vector<SocketAddr> host_addrs;
  std::optional<SocketAddr> reflexive;
};

// An IPv6-only UDP socket on [::]:0 on the calling task's executor, connection resets off.
boost::asio::awaitable<dorv::Result<std::shared_ptr<UdpSocket>>> bind_udp6_any();

// One Binding exchange bounded by `budget`: the request, once more after a third of the budget,
// and the first matching reply's XOR-MAPPED-ADDRESS.
boost::asio::awaitable<dorv::Result<SocketAddr>> stun_binding(UdpSocket& socket, SocketAddr server,
                                                              std::chrono::milliseconds budget);

// The IPv6 side for the TURN server `turn_server_text` (host ":" port), or nothing. Never fails.
boost::asio::awaitable<std::optional<Ipv6Side>> gather_dual(std::string turn_server_text);

// Merges the IPv6 side into the gather state.
GatherResult attach_ipv6_side(GatherResult state, std::optional<Ipv6Side> side);

using Item = Datagram;
using Queue = dorv::rt::Channel<Item>;

boost::asio::awaitable<void> dual_reader(std::shared_ptr<DatagramConn> conn, std::shared_ptr<Queue> queue);

}  // namespace dual

class DualConn final : public DatagramConn {
 public:
  DualConn(std::shared_ptr<DatagramConn> ipv4, std::shared_ptr<DatagramConn> ipv6, std::shared_ptr<dual::Queue> rx,
           dorv::rt::Task<void> r4, dorv::rt::Task<void> r6);
  // Over a demultiplexer's direct side: the IPv6 reader feeds that side's queue, and receives are
  // that side's own (no queue and task in between for the IPv4 datagrams).
  DualConn(std::shared_ptr<demux::ChannelConn> ipv4, std::shared_ptr<DatagramConn> ipv6, dorv::rt::Task<void> r6);
  ~DualConn() override;
  boost::asio::awaitable<dorv::Result<void>> connect(SocketAddr) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override;
  dorv::Result<SocketAddr> local_addr() const override { return ipv4_->local_addr(); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  boost::asio::awaitable<dorv::Result<void>> close() override;
  const std::type_info& type() const noexcept override { return typeid(DualConn); }
  // What both readers merged, a burst at a time; the payloads move, uncopied.
  boost::asio::awaitable<dorv::Result<void>> recv_batch(std::vector<Datagram>& out, std::size_t max) override;
  // The socket of the target's family.
  std::shared_ptr<UdpSocket> send_socket(const SocketAddr& to) const override;
  // Over a demultiplexer's direct side (which the IPv6 reader feeds), that side's reads; else null.
  std::unique_ptr<demux::DirectReads> take_reads(const boost::asio::any_io_executor& ex) override;

 private:
  std::shared_ptr<DatagramConn> ipv4_, ipv6_;
  dorv::rt::Task<void> readers_[2];
  std::shared_ptr<dual::Queue> rx_;  // null: receives are the IPv4 connection's (fed by the IPv6 reader)
  dorv::rt::Mutex rx_lock_;
};

}  // namespace dorv_turn
