// The device's side of the data-plane offer: for each `dp_offer` it gathers over the TURN server
// the offer names (UDP, or TLS when this agent's relay is set to run there), answers with its
// candidates and environment, then punches toward the operator's candidates and serves QUIC on
// the socket that answered, and on its relay after the warm-up. For tests it can also stay silent
// or refuse the offer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_streams.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/runtime/task.hpp"
#include "dorv/session/streams.hpp"

namespace dorv_lab_agent {

// "answer", "silent" or "refuse:<error code as it travels>".
bool parse_dp_mode(std::string_view text, DataPlaneOptions& out);

// The data planes of one operator connection, one task per offered (sid, gen): a repeated offer
// gets the same answer again, a later `gen` of the same session replaces the earlier one.
class DeviceDataPlanes {
 public:
  DeviceDataPlanes(DataPlaneOptions options, DeviceStreamsOptions streams, dorv_session::OutSender out,
                   std::function<void(std::string_view)> status);
  ~DeviceDataPlanes();
  boost::asio::awaitable<void> on_offer(dorv_protocol::control::ControlMessage::DpOffer offer);
  // Acknowledges a path upgrade's candidates and punches toward them from the plane's direct socket.
  boost::asio::awaitable<void> on_candidates(dorv_protocol::control::ControlMessage::DpCandidates c);
  // The operator's relay connection has ended: data planes already up carry on by themselves.
  void release();

 private:
  struct Plane;

  DataPlaneOptions options_;
  DeviceStreamsOptions streams_;
  dorv_session::OutSender out_;
  std::function<void(std::string_view)> status_;
  std::map<std::string, std::shared_ptr<Plane>> planes_;  // by sid
};

}  // namespace dorv_lab_agent
