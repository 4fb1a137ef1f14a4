// The device's half of a path upgrade: QUIC is served over the relay on one endpoint that can also
// receive over the direct socket, so an operator that moves its connection onto a punched direct
// path (and back) is followed there. A `dp_candidates` is answered with `dp_ack`, then this side
// probes the operator's fresh candidates while the direct reader answers the operator's probes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "dorv/turn/datagram_conn.hpp"
#include "dorv/turn/punch.hpp"
#include "dorv/turn/quic.hpp"
#include "quic_device.hpp"

namespace dorv_lab_agent {

// The paths of one device data plane; shared by its task and the dp_candidates handler.
class DevicePaths {
 public:
  DevicePaths(std::shared_ptr<dorv_turn::DatagramConn> relay, dorv_turn::SocketAddr operator_relayed,
              dorv_turn::PunchToken token);
  ~DevicePaths();
  DevicePaths(const DevicePaths&) = delete;
  DevicePaths& operator=(const DevicePaths&) = delete;

  // The endpoint's datagram path: the relay from the start, the direct socket once enabled.
  std::unique_ptr<dorv_turn::quic::DatagramIo> datagram_io(const boost::asio::any_io_executor& ex);
  // The direct socket is free for upgrades (the set-up punch is over and found nothing).
  void enable_direct(std::shared_ptr<dorv_turn::DatagramConn> direct);
  // Starts reading the direct socket (once) and probes `candidates` for a while. False when there
  // is no direct socket to upgrade onto.
  bool punch_toward(std::vector<dorv_turn::SocketAddr> candidates, std::function<void(std::string_view)> status);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Warms the relay's permission, then serves QUIC on `paths` until the endpoint stops.
boost::asio::awaitable<dorv::Result<void>> warm_and_serve_quic_paths(std::shared_ptr<DevicePaths> paths,
                                                                     std::shared_ptr<dorv_turn::DatagramConn> relay,
                                                                     dorv_turn::SocketAddr operator_relayed,
                                                                     QuicDeviceOptions options,
                                                                     std::function<void(std::string_view)> status);

}  // namespace dorv_lab_agent
