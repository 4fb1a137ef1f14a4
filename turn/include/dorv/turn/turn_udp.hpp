// QUIC's datagram path over any datagram connection of the transport (a TURN relay, a punched
// direct path): two queues and two pump tasks between the endpoint and the connection. Every
// datagram goes to one fixed peer; a set `recv_source` makes every received datagram look as if it
// came from there, so a connection that moves to a new path keeps its remote address.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>

#include "dorv/turn/datagram_conn.hpp"
#include "dorv/turn/quic.hpp"

namespace dorv_turn {

class TurnUdp;

// Builds the socket: its local address is the connection's (0.0.0.0:0 when it cannot tell), moved
// to the unspecified address of the wanted family when the families differ. The pump tasks run on
// `ex`, the executor of the endpoint that will use it.
std::shared_ptr<TurnUdp> turn_relay_path(const boost::asio::any_io_executor& ex, std::shared_ptr<DatagramConn> conn,
                                         SocketAddr peer, std::optional<SocketAddr> recv_source);

// The operator's QUIC endpoint over a datagram connection toward `peer` (the TURN branch, or a
// punched direct path): a TurnUdp without source override, connections pinned to `device_key`,
// presenting `identity`, with "dorv/1". Connect with quic_connect.
dorv::Result<std::shared_ptr<quic::QuicEndpoint>> quic_client_config(const boost::asio::any_io_executor& ex,
                                                                     std::shared_ptr<DatagramConn> conn, SocketAddr peer,
                                                                     std::span<const std::uint8_t, 32> device_key,
                                                                     std::shared_ptr<const RawKeyIdentity> identity);

class TurnUdp {
 public:
  ~TurnUdp();
  // "TurnUdp(<local> -> <peer>)"
  std::string text() const;
  SocketAddr local() const { return local_; }
  SocketAddr peer() const { return peer_; }

  // The QUIC endpoint's view of it. The socket lives as long as its last holder.
  static std::unique_ptr<quic::DatagramIo> as_datagram_io(std::shared_ptr<TurnUdp> socket);

  struct Pumps;

 private:
  friend std::shared_ptr<TurnUdp> turn_relay_path(const boost::asio::any_io_executor&, std::shared_ptr<DatagramConn>,
                                                  SocketAddr, std::optional<SocketAddr>);
  TurnUdp() = default;
  SocketAddr local_, peer_;
  std::optional<SocketAddr> recv_source_;
  std::shared_ptr<Pumps> pumps_;
};

}  // namespace dorv_turn
