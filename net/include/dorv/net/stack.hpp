// A userspace TCP/IP stack over a packet device: it reads IP packets from the device, terminates
// TCP (with lwIP), keeps a table of UDP flows, and hands every new TCP connection, UDP flow or
// packet of another IP protocol to its owner through `accept`. It takes every destination address
// and port; deciding what to serve is the owner's business.
//
// Everything of one stack runs on the one executor it is created with (a strand of the network's
// runtime): the device loop, lwIP's timers, and every operation on its connections and flows, which
// must be called from coroutines on that executor. Time comes from the clock of its options: lwIP's
// timers (retransmission, TIME_WAIT, delayed ACKs), the UDP idle time and the read back-off. One stack exists per process at a time (lwIP
// keeps its state in globals).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "dorv/common/error.hpp"
#include "dorv/runtime/clock.hpp"

namespace dorv_net::stack {

// What the stack reads IP packets from and writes them to (the helper pipe or a TUN adapter).
class PacketDevice {
 public:
  virtual ~PacketDevice() = default;
  // One packet into `buf`; 0 when the device has ended. A packet larger than `buf` is an error.
  virtual boost::asio::awaitable<dorv::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) = 0;
  // The packet's size once it is written or queued.
  virtual boost::asio::awaitable<dorv::Result<std::size_t>> write_packet(std::span<const std::uint8_t> packet) = 0;
  // Ends a pending and every later read at once (with an error or end of input); the stack calls
  // it when it stops.
  virtual void cancel() = 0;
};
using PacketDevicePtr = std::unique_ptr<PacketDevice>;

// A concrete device (the helper pipe's or the TUN adapter's) as a PacketDevice; its close(), where
// it has one, serves as the cancel.
template <class D>
class DeviceAdapter final : public PacketDevice {
 public:
  template <class... A>
  explicit DeviceAdapter(std::in_place_t, A&&... args) : d_(std::forward<A>(args)...) {}
  boost::asio::awaitable<dorv::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
    return d_.read_packet(buf);
  }
  boost::asio::awaitable<dorv::Result<std::size_t>> write_packet(std::span<const std::uint8_t> packet) override {
    return d_.write_packet(packet);
  }
  void cancel() override {
    if constexpr (requires(D& d) { d.close(); }) d_.close();
  }

 private:
  D d_;
};
// The device is built in place: a device that refers to itself (as the pipe device's writer does)
// must not be moved once built.
template <class D, class... A>
PacketDevicePtr make_device(A&&... args) {
  return std::make_unique<DeviceAdapter<D>>(std::in_place, std::forward<A>(args)...);
}

struct Endpoint {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};

class Core;

inline constexpr const char* kWouldBlock = "would_block";

// One accepted TCP connection. Dropping it closes it (a reset when unread data is left).
class TcpConn {
 public:
  TcpConn(std::shared_ptr<Core> core, void* pcb);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // The address and port the local program connected to, and where it connected from.
  const Endpoint& local() const { return local_; }
  const Endpoint& remote() const { return remote_; }
  // Up to buf.size() bytes; 0 once the peer has closed its side.
  boost::asio::awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf);
  boost::asio::awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data);
  // Queues a FIN once what was written is sent; fails with kind kWouldBlock when the stack has no
  // room for it now (try again later), with another error when the connection is gone.
  dorv::Result<void> shutdown_write();
  // Drops the connection at once with a reset.
  void abort();

  struct State;

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<State> st_;
  Endpoint local_;
  Endpoint remote_;
};
using TcpConnPtr = std::unique_ptr<TcpConn>;

// One UDP flow: the datagrams of one source address and port to one destination address and port.
// It ends after 30 s without a datagram either way, or when dropped.
class UdpFlow {
 public:
  UdpFlow(std::shared_ptr<Core> core, std::shared_ptr<void> state, Endpoint local, Endpoint remote);
  ~UdpFlow();
  UdpFlow(const UdpFlow&) = delete;
  UdpFlow& operator=(const UdpFlow&) = delete;

  const Endpoint& local() const { return local_; }
  const Endpoint& remote() const { return remote_; }
  // The next datagram from the local program; none once the flow has ended.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> recv();
  // One datagram back to the local program; fails when it cannot fit one packet of the MTU.
  dorv::Result<void> send(std::span<const std::uint8_t> payload);
  // Ends the flow now: a pending recv gives none.
  void cancel();

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<void> st_;
  Endpoint local_;
  Endpoint remote_;
};
using UdpFlowPtr = std::unique_ptr<UdpFlow>;

// A packet of an IP protocol the stack does not terminate.
struct OtherPacket {
  std::uint8_t protocol = 0;
  boost::asio::ip::address source;
  boost::asio::ip::address destination;
  std::vector<std::uint8_t> payload;
  // Sends `payload` back to the source, from the destination, with the same protocol.
  std::function<dorv::Result<void>(std::span<const std::uint8_t>)> reply;
};

// Something on the device that is no IP packet.
struct NotIp {
  std::size_t length = 0;
};

using Accepted = std::variant<TcpConnPtr, UdpFlowPtr, OtherPacket, NotIp>;

struct StackOptions {
  std::size_t mtu = 1500;
  // After a failed device read the loop waits this long, doubling with each further failure in a
  // row (at most 1 s); after 10 in a row it ends with the last error.
  std::chrono::milliseconds failure_backoff{10};
  // The destinations the stack answers for (the virtual range); packets to any other are dropped
  // before they reach TCP, the UDP table or `accept`. Empty: every destination.
  std::function<bool(const boost::asio::ip::address&)> accepts;
  // Null: the system clock. Tests pass a manual clock and advance it.
  dorv::rt::Clock* clock = nullptr;
};

class Stack {
 public:
  // Starts the device loop on `ex`. Fails when another stack of this process is running.
  static dorv::Result<std::unique_ptr<Stack>> create(boost::asio::any_io_executor ex, PacketDevicePtr device,
                                                    StackOptions opts);
  // Stops the device loop; connections and flows still held end with errors.
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The next new connection, flow or packet; none once the device loop has ended.
  boost::asio::awaitable<std::optional<Accepted>> accept();
  // Why the device loop ended, when it ended on an error.
  std::optional<dorv::Error> failure() const;

 private:
  explicit Stack(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace dorv_net::stack
