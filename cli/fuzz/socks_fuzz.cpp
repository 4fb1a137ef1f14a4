// libFuzzer target for the local SOCKS5 proxy's negotiation: the input is everything a local
// client sends before it closes its side, over a real loopback connection; the device connector
// knows one name and refuses every dial. The reply the proxy writes must be a whole SOCKS5 answer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "socks/socks.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace net = dorv_cli::net;

namespace {

class OneName final : public net::NetBackend {
 public:
  asio::awaitable<std::optional<net::Ipv4>> resolve_name(std::string name) override {
    if (name == "box") co_return net::Ipv4(net::Ipv4::bytes_type{100, 64, 0, 1});
    co_return std::nullopt;
  }
  asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, net::ConnectError>> connect_tcp(net::Ipv4,
                                                                                          std::uint16_t) override {
    co_return net::ConnectError::no_device();
  }
  asio::awaitable<std::variant<net::UdpFlowPtr, net::ConnectError>> connect_udp(net::Ipv4, std::uint16_t) override {
    co_return net::ConnectError::no_device();
  }
  asio::awaitable<bool> ping(net::Ipv4) override { co_return false; }
};

struct Loop {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loop loop;
  static const auto backend = std::make_shared<OneName>();
  // libFuzzer's timers send signals: calls that a signal interrupts are made again.
  boost::system::error_code ec;
  tcp::socket client(loop.io);
  do client.connect(loop.acceptor.local_endpoint(), ec);
  while (ec == asio::error::interrupted);
  if (ec) __builtin_trap();
  tcp::socket served(loop.io);
  do loop.acceptor.accept(served, ec);
  while (ec == asio::error::interrupted);
  if (ec) __builtin_trap();
  asio::write(client, asio::buffer(data, size), ec);
  if (ec) __builtin_trap();
  client.shutdown(tcp::socket::shutdown_send, ec);

  asio::co_spawn(loop.io, dorv_cli::socks::serve_client(std::move(served), backend, ".dorv.lan"), asio::detached);
  loop.io.restart();
  loop.io.run();

  std::vector<std::uint8_t> reply(64);
  const std::size_t n = asio::read(client, asio::buffer(reply), ec);
  // Method choice (2 bytes), then at most one 10-byte reply.
  if (n != 0 && n != 2 && n != 12) __builtin_trap();
  if (n >= 2 && (reply[0] != 5 || (reply[1] != 0 && reply[1] != 0xFF))) __builtin_trap();
  if (n == 12 && (reply[2] != 5 || reply[4] != 0 || reply[5] != 1)) __builtin_trap();
  return 0;
}
