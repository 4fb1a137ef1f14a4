// The device's half of a direct path and of the relay warm-up: it punches toward the operator's
// candidates with the data plane's secret on its direct socket (answering the operator's probes),
// then serves QUIC on that same socket toward the address that answered; on the relay it warms
// the permission toward the operator's relayed address before QUIC runs there.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dorv/turn/datagram_conn.hpp"
#include "quic_device.hpp"

namespace dorv_lab_agent {

// Punches for `timeout`; with an answering operator, serves QUIC on `direct` until the endpoint
// stops and gives the address it served; else gives nothing at once. `status` gets
// "punch <address>" or "punch none".
boost::asio::awaitable<std::optional<dorv_turn::SocketAddr>> punch_and_serve_quic(
    std::shared_ptr<dorv_turn::DatagramConn> direct, std::vector<dorv_turn::SocketAddr> operator_candidates,
    std::chrono::milliseconds timeout, QuicDeviceOptions options, std::function<void(std::string_view)> status = {});

// The warm-up toward the operator's relayed address, then QUIC on the relay until the endpoint
// stops. Fails with the warm-up's error when nothing came from the operator.
boost::asio::awaitable<dorv::Result<void>> warm_and_serve_quic_relay(std::shared_ptr<dorv_turn::DatagramConn> relay,
                                                                     dorv_turn::SocketAddr operator_relayed,
                                                                     QuicDeviceOptions options,
                                                                     std::function<void(std::string_view)> status = {});

}  // namespace dorv_lab_agent
