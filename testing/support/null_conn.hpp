// A datagram connection that is never used for I/O: scripted parts of a test only compare its
// identity. Header only: test programs that include it link the transport library.
#pragma once

#include "dorv/turn/datagram_conn.hpp"

namespace dorv_test {

class NullConn final : public dorv_turn::DatagramConn {
 public:
  using SocketAddr = dorv_turn::SocketAddr;
  boost::asio::awaitable<dorv::Result<void>> connect(SocketAddr) override { co_return dorv::Ok{}; }
  boost::asio::awaitable<dorv::Result<std::size_t>> recv(std::span<std::uint8_t>) override {
    co_return dorv::Error("x");
  }
  boost::asio::awaitable<dorv::Result<dorv_turn::Received>> recv_from(std::span<std::uint8_t>) override {
    co_return dorv::Error("x");
  }
  boost::asio::awaitable<dorv::Result<std::size_t>> send(std::span<const std::uint8_t>) override {
    co_return dorv::Error("x");
  }
  boost::asio::awaitable<dorv::Result<std::size_t>> send_to(std::span<const std::uint8_t>, SocketAddr) override {
    co_return dorv::Error("x");
  }
  dorv::Result<SocketAddr> local_addr() const override { return SocketAddr(); }
  std::optional<SocketAddr> remote_addr() const override { return std::nullopt; }
  boost::asio::awaitable<dorv::Result<void>> close() override { co_return dorv::Ok{}; }
  const std::type_info& type() const noexcept override { return typeid(NullConn); }
};

}  // namespace dorv_test
