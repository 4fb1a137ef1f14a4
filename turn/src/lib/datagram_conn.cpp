#include "dorv/turn/datagram_conn.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace dorv_turn {

namespace {
// What the default burst receive reads a datagram into.
constexpr std::size_t kDefaultBatchRead = 2048;
}  // namespace

dorv::Error io_error(std::error_code ec, std::string_view what) {
  std::string_view kind = kIoError;
  if (ec == std::errc::connection_refused) kind = kConnRefused;
  else if (ec == std::errc::connection_reset) kind = kConnReset;
  std::string text = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  if (!what.empty()) text = std::string(what) + ": " + text;
  return dorv::Error(std::move(text), std::string(kind));
}

dorv::Error io_error(std::string message, std::string_view kind) {
  return dorv::Error(std::move(message), std::string(kind));
}

boost::asio::awaitable<dorv::Result<void>> DatagramConn::recv_batch(std::vector<Datagram>& out, std::size_t max) {
  if (max == 0) co_return dorv::Ok{};
  std::vector<std::uint8_t> buf(kDefaultBatchRead);
  auto r = co_await recv_from(buf);
  if (!r) co_return std::move(r).error();
  buf.resize(r->size);
  out.push_back(Datagram{std::move(buf), r->from});
  co_return dorv::Ok{};
}

std::shared_ptr<UdpSocket> DatagramConn::send_socket(const SocketAddr&) const { return nullptr; }

bool is_transient_recv_error(const dorv::Error& e) { return e.has_kind(kConnRefused) || e.has_kind(kConnReset); }

}  // namespace dorv_turn
