// Serving a virtual network over a packet device that is already up: the session sweep, the DNS
// responder and the userspace stack's accept loop over the device connector, until the stack
// ends or a stop arrives; then the device is dropped (which ends a helper's lease) and every
// device session is closed. `net up` brings the device up and tears the adapter down around it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "dorv/common/error.hpp"
#include "dorv/net/netconfig.hpp"
#include "dorv/net/stack.hpp"
#include "dorv/net/tun_device.hpp"
#include "dorv/runtime/channel.hpp"
#include "dorv/runtime/signal.hpp"
#include "net/net_state.hpp"

namespace dorv_cli::net {

// The item of the shutdown queue: a `down` request from the control socket.
struct DownRequest {
  // GCC 12 miscompiles a coroutine that awaits an optional of an empty type.
  bool asked = true;
};
using ShutdownQueue = dorv::rt::Channel<DownRequest>;

enum class NetworkEnd { stack_ended, interrupted, requested };

struct NetworkStops {
  dorv::rt::CtrlCWatch* ctrl_c = nullptr;  // null: Ctrl+C does not stop it
  std::shared_ptr<ShutdownQueue> shutdown;  // null: no `down` requests
  // Called once the wait has ended and before anything is torn down (the command's line).
  std::function<void(NetworkEnd)> on_stop;
};

// The adapter as the stack's packet device; cancelling it closes the adapter.
dorv_net::stack::PacketDevicePtr tun_packet_device(std::unique_ptr<dorv_net::tun::TunDevice> tun);

// Runs the network until the first of: the stack loop ends, Ctrl+C, a `down` request. A stack
// that ended on an error is returned as that error at once, without closing the sessions; any
// other end drops the device and closes every session with the stream and close graces.
boost::asio::awaitable<dorv::Result<NetworkEnd>> run_network(dorv_net::stack::PacketDevicePtr device,
                                                             dorv_net::config::NetConfig settings,
                                                             std::shared_ptr<NetState> net, NetworkStops stops);

}  // namespace dorv_cli::net
