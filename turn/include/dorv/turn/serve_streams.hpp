// The QUIC stream phase of an operator session: every local stream that arrives becomes one QUIC
// stream to the device, behind the data plane's preamble, until the local streams end or the QUIC
// connection closes; with the traffic report running beside it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dorv/common/error.hpp"
#include "dorv/protocol/control/messages.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/turn/data_plane.hpp"
#include "dorv/turn/local_stream.hpp"
#include "dorv/turn/path.hpp"

namespace dorv_turn {

struct ReporterParts {
  std::string sid;
  std::optional<std::uint32_t> conn_id;
  std::function<void(dorv_protocol::control::ControlMessage)> sink;
};

// Makes the path the data plane's current one, reports traffic through `reporter` every 900 s and
// at the end, and spawns one stream pump per local stream. Stream pumps still running when it
// returns go on until their streams end. Gives the connection's close reason when the connection
// closed first, nothing when the local streams ended.
boost::asio::awaitable<std::optional<dorv::Error>> serve_quic_streams(PunchOrRelayResult path,
                                                std::shared_ptr<dorv::rt::Channel<LocalStreamPtr>> local_streams,
                                                std::string service, std::shared_ptr<DataPlane> dp,
                                                std::optional<ReporterParts> reporter);

}  // namespace dorv_turn
