#include "punch_device.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>

#include "dorv/turn/punch.hpp"
#include "dorv/turn/turn_udp.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/warmup.hpp"

namespace dorv_lab_agent {

namespace asio = boost::asio;
using dorv_turn::SocketAddr;

namespace {

// QUIC on `conn` toward `peer` until the endpoint stops.
asio::awaitable<dorv::Result<void>> serve_on(std::shared_ptr<dorv_turn::DatagramConn> conn, SocketAddr peer,
                                             QuicDeviceOptions options, std::function<void(std::string_view)> status) {
  auto ex = co_await asio::this_coro::executor;
  auto io = dorv_turn::TurnUdp::as_datagram_io(dorv_turn::turn_relay_path(ex, std::move(conn), peer, std::nullopt));
  auto endpoint = quic_device_endpoint(ex, std::move(io), options);
  if (!endpoint) co_return std::move(endpoint).error();
  co_await serve_quic_device(*endpoint, std::move(options), std::move(status));
  co_return dorv::Ok{};
}

}  // namespace

asio::awaitable<std::optional<SocketAddr>> punch_and_serve_quic(std::shared_ptr<dorv_turn::DatagramConn> direct,
                                                                std::vector<SocketAddr> operator_candidates,
                                                                std::chrono::milliseconds timeout,
                                                                QuicDeviceOptions options,
                                                                std::function<void(std::string_view)> status) {
  auto found = co_await dorv_turn::hole_punch(timeout, direct, std::move(operator_candidates), options.secret);
  if (status) status(found ? "punch " + dorv_turn::format_socket_addr(*found) : std::string("punch none"));
  if (!found) co_return std::nullopt;
  auto served = co_await serve_on(std::move(direct), *found, std::move(options), status);
  if (!served && status) status("quic failed: " + served.error().joined());
  co_return found;
}

asio::awaitable<dorv::Result<void>> warm_and_serve_quic_relay(std::shared_ptr<dorv_turn::DatagramConn> relay,
                                                              SocketAddr operator_relayed, QuicDeviceOptions options,
                                                              std::function<void(std::string_view)> status) {
  auto warmed = co_await dorv_turn::permission_warmup(relay, operator_relayed);
  if (!warmed) co_return std::move(warmed).error();
  co_return co_await serve_on(std::move(relay), operator_relayed, std::move(options), std::move(status));
}

}  // namespace dorv_lab_agent
