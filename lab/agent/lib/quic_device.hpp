// The device side of QUIC: a server endpoint that presents the device's key, speaks "dorv/1",
// takes only the operator key it was given, and for each stream checks the preamble (the data
// plane's secret, version 1, a service of the catalogue) before it forwards the stream to that
// service exactly as the relay path does.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_streams.hpp"
#include "dorv/turn/quic.hpp"
#include "dorv/session/opkey.hpp"

namespace dorv_lab_agent {

struct QuicDeviceOptions {
  dorv_session::opkey::Seed seed;                           // the device identity key
  std::optional<std::array<std::uint8_t, 32>> operator_key;  // none: any raw key
  std::array<std::uint8_t, 16> secret{};                // the data plane's secret
  std::vector<ServiceTarget> services;
  // Serve the first connection that comes within `first_wait`, then stop (a data plane of one
  // session); otherwise every connection until the endpoint stops.
  bool one_connection = false;
  std::chrono::milliseconds first_wait{15000};
};

// A server endpoint on `io`, ready for serve_quic_device.
dorv::Result<std::shared_ptr<dorv_turn::quic::QuicEndpoint>> quic_device_endpoint(
    const boost::asio::any_io_executor& ex, std::unique_ptr<dorv_turn::quic::DatagramIo> io,
    const QuicDeviceOptions& options);

// Accepts connections and serves their streams until the endpoint stops. `status` gets a line per
// refused stream ("stream refused: <why>").
boost::asio::awaitable<void> serve_quic_device(std::shared_ptr<dorv_turn::quic::QuicEndpoint> endpoint,
                                               QuicDeviceOptions options,
                                               std::function<void(std::string_view)> status = {});

}  // namespace dorv_lab_agent
