/*
 * Joins the punch and the relay warm-up to the QUIC server. Both public coroutines first establish
 * that the operator can be reached, then pass the connection to serve_on, which wraps it as a
 * datagram path toward one peer, builds an endpoint on it and runs that until it stops. On the
 * direct path, datagrams the punch had already taken off the socket are replayed through
 * HandedOverIo before anything new is read.
 */
#include "punch_device.hpp"

#include <boost/asio/this_coro.hpp>

#include <string>

#include "dorv/turn/punch.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/turn/quic_conn.hpp"
#include "dorv/turn/turn_udp.hpp"
#include "dorv/turn/udp_socket.hpp"
#include "dorv/turn/warmup.hpp"

namespace dorv_lab_agent {

namespace asio = boost::asio;
using dorv_turn::SocketAddr;

namespace {

// The endpoint's datagrams, those the punch read and left (the operator's first QUIC flight) first.
class HandedOverIo final : public dorv_turn::quic::DatagramIo {
 public:
  HandedOverIo(std::unique_ptr<dorv_turn::quic::DatagramIo> inner, std::vector<dorv_turn::PunchHandover> first)
      : inner_(std::move(inner)), first_(std::move(first)) {}
  dorv_turn::quic::Address local_address() const override { return inner_->local_address(); }
  asio::awaitable<dorv::Result<void>> receive(dorv_turn::quic::RecvBatch& batch) override {
    // The first call delivers the whole backlog as one batch, and later calls go to the inner io.
    // Leftovers of 40, 1200 and 1200 bytes add 2440 bytes to `data` and three entries each to
    // `sizes` and `from`; the three must stay in step, as the sizes are what separates the
    // datagrams.
    if (!first_.empty()) {
      for (const auto& d : first_) {
        batch.data.insert(batch.data.end(), d.datagram.begin(), d.datagram.end());
        batch.sizes.push_back(d.datagram.size());
        batch.from.push_back(dorv_turn::quic::Address::from(d.from.data(), static_cast<socklen_t>(d.from.size())));
      }
      // Without this every later receive would deliver the same datagrams again and never reach
      // the inner io.
      first_.clear();
      co_return dorv::Ok{};
    }
    co_return co_await inner_->receive(batch);
  }
  asio::awaitable<void> send(const dorv_turn::quic::Address& to, std::span<const std::uint8_t> data,
                             std::span<const std::size_t> sizes) override {
    co_await inner_->send(to, data, sizes);
  }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<dorv_turn::quic::DatagramIo> inner_;
  // Holds datagrams until the first receive and stays empty from then on.
  std::vector<dorv_turn::PunchHandover> first_;
};

// QUIC on `conn` toward `peer` until the endpoint stops; `first` goes in before what `conn` brings.
asio::awaitable<dorv::Result<void>> serve_on(std::shared_ptr<dorv_turn::DatagramConn> conn, SocketAddr peer,
                                             QuicDeviceOptions options, std::function<void(std::string_view)> status,
                                             std::vector<dorv_turn::PunchHandover> first = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto io = dorv_turn::TurnUdp::as_datagram_io(dorv_turn::turn_relay_path(ex, std::move(conn), peer, std::nullopt));
  if (!first.empty()) io = std::make_unique<HandedOverIo>(std::move(io), std::move(first));
  // The endpoint only reads `options`; they are moved away in the serving call below, so the order
  // of the two matters.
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
  // The punch ends early when the operator's QUIC arrives (the operator is done punching), and
  // what it read and left goes to the endpoint instead of waiting for the operator's resend.
  auto punched = co_await dorv_turn::hole_punch_until_traffic(timeout, direct, std::move(operator_candidates),
                                                              options.secret);
  const auto found = punched.best;
  // Reported before the early return, so a failed punch also produces a line.
  if (status) status(found ? "punch " + dorv_turn::format_socket_addr(*found) : std::string("punch none"));
  if (!found) co_return std::nullopt;
  // `status` is copied while the other arguments are moved, because the failure line below still
  // needs it.
  auto served = co_await serve_on(std::move(direct), *found, std::move(options), status, std::move(punched.unread));
  if (!served && status) status("quic failed: " + served.error().joined());
  // The address is returned even if serving failed; that failure shows up only as a status line.
  co_return found;
}

asio::awaitable<dorv::Result<void>> warm_and_serve_quic_relay(std::shared_ptr<dorv_turn::DatagramConn> relay,
                                                              SocketAddr operator_relayed, QuicDeviceOptions options,
                                                              std::function<void(std::string_view)> status) {
  // Passes a copy of the handle, since serve_on needs the relay afterwards. An error here returns
  // before any endpoint exists.
  auto warmed = co_await dorv_turn::permission_warmup(relay, operator_relayed);
  if (!warmed) co_return std::move(warmed).error();
  co_return co_await serve_on(std::move(relay), operator_relayed, std::move(options), std::move(status));
}

}  // namespace dorv_lab_agent
