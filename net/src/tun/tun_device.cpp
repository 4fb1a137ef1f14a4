#include "dorv/net/tun_device.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dorv_net::tun {
namespace {
namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

TunDevice::TunDevice(asio::any_io_executor ex, dorv::platform::TunHandle handle)
    : fd_(ex, handle.fd), name_(std::move(handle.name)) {}

asio::awaitable<dorv::Result<std::size_t>> TunDevice::read_packet(std::span<std::uint8_t> buf) {
  for (;;) {
    if (!fd_.is_open()) co_return dorv::Error("the TUN adapter is closed");
    DORV_CO_TRY_AS(auto n, dorv::platform::tun_read(fd_.native_handle(), buf));
    if (n) co_return *n;
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, kAwait);
    if (ec) co_return dorv::Error(ec.message());
  }
}

asio::awaitable<dorv::Result<std::size_t>> TunDevice::write_packet(std::span<const std::uint8_t> packet) {
  for (;;) {
    if (!fd_.is_open()) co_return dorv::Error("the TUN adapter is closed");
    DORV_CO_TRY_AS(auto n, dorv::platform::tun_write(fd_.native_handle(), packet));
    if (n) co_return *n;
    auto [ec] = co_await fd_.async_wait(asio::posix::descriptor_base::wait_write, kAwait);
    if (ec) co_return dorv::Error(ec.message());
  }
}

void TunDevice::close() {
  boost::system::error_code ec;
  fd_.close(ec);
}

}  // namespace dorv_net::tun
