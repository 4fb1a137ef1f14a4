// The TURN client over a datagram connection, and the relay allocation the transport keeps.
//
// `TurnClient` drives the state machine of turn_client.hpp: one receive loop on the connection,
// one timer for retransmissions and refreshes, and the calls below. `RelayConn` is the datagram
// connection over the allocation: sending to a peer goes through the TURN server (the first send
// to a peer makes its permission), receiving yields what peers sent, and closing releases the
// allocation on the server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "dorv/common/error.hpp"
#include "dorv/runtime/clock.hpp"
#include "dorv/turn/datagram_conn.hpp"

namespace dorv_turn {

struct TurnSettings;

namespace detail {
struct TurnCore;
}

struct TurnClientConfig {
  std::string stun_server;  // socket address text: 192.0.2.1:3478 or [2001:db8::1]:3478
  std::string turn_server;
  std::string username;
  std::string password;  // secret: never logged
  std::string realm;     // empty: from the server's challenge
  std::string software;
  std::chrono::milliseconds rto{0};  // 0: the client's default
  std::shared_ptr<DatagramConn> conn;
  // No virtual network: the client always runs on real sockets.
};

class RelayConn;

class TurnClient : public std::enable_shared_from_this<TurnClient> {
 public:
  // Fails when a server address text does not parse.
  static dorv::Result<std::shared_ptr<TurnClient>> create(TurnClientConfig config,
                                                          dorv::rt::Clock& clock = dorv::rt::system_clock());
  ~TurnClient();
  TurnClient(const TurnClient&) = delete;
  TurnClient& operator=(const TurnClient&) = delete;

  // Starts the receive loop and the timer.
  dorv::Result<void> listen();
  // A Binding request to the STUN server: the mapped (server-reflexive) address of the connection.
  boost::asio::awaitable<dorv::Result<SocketAddr>> send_binding_request();
  // The Allocate exchange; the relay connection's local address is the relayed address.
  boost::asio::awaitable<dorv::Result<std::shared_ptr<RelayConn>>> allocate();
  // Releases an allocation still held, then stops the receive loop and the timer.
  boost::asio::awaitable<dorv::Result<void>> close();

  explicit TurnClient(std::shared_ptr<detail::TurnCore> core);

 private:
  friend class RelayConn;
  std::shared_ptr<detail::TurnCore> core_;
};

class RelayConn final : public DatagramConn {
 public:
  RelayConn(std::shared_ptr<TurnClient> client, SocketAddr relayed);
  boost::asio::awaitable<dorv::Result<void>> connect(SocketAddr addr) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  boost::asio::awaitable<dorv::Result<Received>> recv_from(std::span<std::uint8_t> buf) override;
  // What peers sent and is queued, up to `max`, after waiting for the first: the payloads whole
  // (not cut), one wake for a burst.
  boost::asio::awaitable<dorv::Result<void>> recv_batch(std::vector<Datagram>& out, std::size_t max) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  boost::asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t> data, SocketAddr to) override;
  // All of them framed under one lock, and what goes to the TURN server on a UDP socket leaves in
  // offloaded batches (one system call for a run of equal sizes) rather than one call each.
  boost::asio::awaitable<void> send_batch_to(std::span<const std::uint8_t> data, std::span<const std::size_t> sizes,
                                             SocketAddr to) override;
  // True when the TURN server is reached over a UDP socket (not a stream), so a send waits at
  // most for room in that socket.
  bool sends_on_udp() const;
  dorv::Result<SocketAddr> local_addr() const override { return relayed_; }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  // Releases the allocation (Refresh with lifetime 0) and waits for the answer or the give-up.
  boost::asio::awaitable<dorv::Result<void>> close() override;
  const std::type_info& type() const noexcept override { return typeid(RelayConn); }

 private:
  std::shared_ptr<TurnClient> client_;
  SocketAddr relayed_;
};

// One relay on a TURN server. Moved, never copied; dropping it retires the relay in the
// background (the relay connection is closed, then the client).
struct TurnAllocation {
  SocketAddr relayed_addr;
  std::shared_ptr<TurnClient> client;
  std::shared_ptr<DatagramConn> relay_conn;
  std::unique_ptr<TurnAllocation> previous;  // an earlier allocation that lives exactly as long

  TurnAllocation() = default;
  TurnAllocation(SocketAddr relayed, std::shared_ptr<TurnClient> c, std::shared_ptr<DatagramConn> relay)
      : relayed_addr(relayed), client(std::move(c)), relay_conn(std::move(relay)) {}
  TurnAllocation(TurnAllocation&&) noexcept = default;
  TurnAllocation& operator=(TurnAllocation&& other) noexcept;
  TurnAllocation(const TurnAllocation&) = delete;
  TurnAllocation& operator=(const TurnAllocation&) = delete;
  ~TurnAllocation();

 private:
  void retire();
};

// Closes the relay connection, then the client; both results ignored.
boost::asio::awaitable<void> close_relay(std::shared_ptr<DatagramConn> relay_conn, std::shared_ptr<TurnClient> client);

// Creates a TURN client on `conn` with `server` as STUN and TURN server, the settings' user name
// and credential and SOFTWARE "dorv", starts it and allocates. No time limit of its own.
boost::asio::awaitable<dorv::Result<TurnAllocation>> turn_allocate(std::shared_ptr<DatagramConn> conn,
                                                                   std::string server,
                                                                   const TurnSettings& settings);

}  // namespace dorv_turn
