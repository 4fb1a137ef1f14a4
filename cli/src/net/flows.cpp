// The flows of the virtual network: a TCP connection becomes one end of an in-memory pipe whose
// other end the device's session carries as a tunnel stream; UDP flows of one device service share
// one UDP-over-stream channel riding one stream of that session; a ping is answered for a device
// the relay lists as online.
#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "net/net_state.hpp"
#include "net/pipe.hpp"

namespace dorv_cli::net {

using boost::asio::awaitable;
namespace du = dorv_turn::udp;

std::string ConnectError::display() const {
  switch (kind) {
    case Kind::NoDevice:
      return "no device for that address";
    case Kind::NotExposed:
      return fmt::format(
          "port {} on {} is not an exposed service (add a [[service]] on the device or enable one in the dashboard)",
          port, device);
    case Kind::Offline:
      return fmt::format("device {} is offline", device);
    case Kind::Denied:
      return fmt::format("denied for {}: {}", what, reason);
    case Kind::Other:
      return reason;
  }
  // Reached only if kind holds a value outside the enumerators, since the switch returns for each
  // named one.
  return reason;
}

namespace {

// The stack's end of a TCP flow, counted as an open flow of its session while it lives.
class FlowStream final : public dorv_turn::LocalStream {
 public:
  FlowStream(dorv_turn::LocalStreamPtr inner, std::shared_ptr<SessionActivity> activity, Clock& clock)
      : inner_(std::move(inner)), guard_(std::move(activity), clock) {}
  awaitable<dorv::Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    return inner_->read_some(buf);
  }
  awaitable<dorv::Result<void>> write_all(std::span<const std::uint8_t> data) override {
    return inner_->write_all(data);
  }
  awaitable<dorv::Result<void>> shutdown_write() override { return inner_->shutdown_write(); }
  void abort_on_close() override { inner_->abort_on_close(); }
  void cancel() override { inner_->cancel(); }

 private:
  dorv_turn::LocalStreamPtr inner_;
  // Declared after inner_ and therefore destroyed first: the flow stops being counted before its
  // stream end is released.
  FlowGuard guard_;
};

// The UDP counterpart of FlowStream: one flow on a channel shared with others, counted in the
// session's activity through its guard.
class ChannelFlow final : public UdpFlowHandle {
 public:
  ChannelFlow(du::UdpFlow flow, std::shared_ptr<SessionActivity> activity, Clock& clock)
      : flow_(std::move(flow)), guard_(std::move(activity), clock) {}
  dorv::Result<void> send(std::span<const std::uint8_t> payload) override {
    // The transmit side belongs to the whole channel, so the flow id is what tells this flow's
    // datagrams from those of its neighbours.
    return du::send_datagram(flow_.tx(), flow_.id(), payload);
  }
  awaitable<std::optional<std::vector<std::uint8_t>>> recv() override { return flow_.recv(); }

 private:
  du::UdpFlow flow_;
  FlowGuard guard_;
};

std::string dotted(Ipv4 a) { return a.to_string(); }

}  // namespace

// Narrows the address down step by step, to a device, its online state, the service on the port
// and a session for that service, then hands the session one end of a new pipe and returns the
// other. The first step that fails decides the ConnectError.
awaitable<std::variant<dorv_turn::LocalStreamPtr, ConnectError>> NetState::connect_tcp(Ipv4 address,
                                                                                    std::uint16_t port) {
  // Keeps the NetState alive until this coroutine ends, because the caller's pointer may go away
  // during one of the waits.
  auto self = shared_from_this();
  using Out = std::variant<dorv_turn::LocalStreamPtr, ConnectError>;
  // Refusals leave through here, so the last error names the address and port along with the
  // reason. A successful connect does not clear it.
  auto refuse = [&](ConnectError e) -> Out {
    set_last_error(fmt::format("{}:{}: {}", dotted(address), port, e.display()));
    return e;
  };
  auto device = co_await device_for_ip(*this, address);
  if (!device) co_return refuse(ConnectError::no_device());
  // Checked before the service lookup, so an offline device costs no service request and is
  // reported as offline rather than as lacking the port.
  if (!co_await device_online(*this, *device)) co_return refuse(ConnectError::offline(device->name));
  auto service = co_await find_service(*this, *device, port, false);
  if (!service) {
    DORV_LOG_INFO(kTarget, "no service on port {} of {} — resetting", port, device->name);
    co_return refuse(ConnectError::not_exposed(port, device->name));
  }
  auto session = co_await acquire_session(*this, device->id, *service);
  if (auto* err = std::get_if<ConnectError>(&session)) co_return refuse(std::move(*err));
  auto& handle = std::get<SessionHandle>(session);
  auto [stack_end, session_end] = pipe_pair(kPipeCapacity);
  // Built before the send, which may have to wait, so the flow already counts as open on the
  // session meanwhile. If the send fails, returning destroys it and the count is released.
  dorv_turn::LocalStreamPtr flow = std::make_unique<FlowStream>(std::move(stack_end), handle.activity, *clock);
  if (!co_await handle.sender.send(std::move(session_end))) co_return refuse(ConnectError::other("session closed"));
  co_return Out(std::move(flow));
}

// Takes the same steps as connect_tcp up to the service, then reuses the live channel of that
// service or starts one, and opens a flow on it.
awaitable<std::variant<UdpFlowPtr, ConnectError>> NetState::connect_udp(Ipv4 address, std::uint16_t port) {
  auto self = shared_from_this();
  using Out = std::variant<UdpFlowPtr, ConnectError>;
  auto refuse = [&](ConnectError e) -> Out {
    set_last_error(fmt::format("udp {}:{}: {}", dotted(address), port, e.display()));
    return e;
  };
  auto device = co_await device_for_ip(*this, address);
  if (!device) co_return refuse(ConnectError::no_device());
  if (!co_await device_online(*this, *device)) co_return refuse(ConnectError::offline(device->name));
  auto service = co_await find_service(*this, *device, port, true);
  if (!service) {
    DORV_LOG_INFO(kTarget, "no udp service on port {} of {} — dropping", port, device->name);
    co_return refuse(ConnectError::not_exposed(port, device->name));
  }
  // The key holds no port: flows to the same service of the same device meet on one channel.
  const SessionKey key{device->id, *service};
  std::optional<UdpChannelEntry> channel;
  {
    auto g = co_await udp_mu.lock();
    auto it = udp_channels.find(key);
    // A dead channel is treated as absent. The entry is copied out so that the lock is not held
    // while a session is acquired below.
    if (it != udp_channels.end() && !it->second.dead()) channel = it->second;
  }
  if (!channel) {
    auto session = co_await acquire_session(*this, key.device_id, key.service);
    if (auto* err = std::get_if<ConnectError>(&session)) co_return refuse(std::move(*err));
    auto& handle = std::get<SessionHandle>(session);
    auto g = co_await udp_mu.lock();
    // Looked up again because another flow may have started the channel while this one waited for
    // its session without the lock. In that case the existing channel is used and no second stream
    // is queued.
    auto it = udp_channels.find(key);
    if (it != udp_channels.end() && !it->second.dead()) {
      channel = it->second;
    } else {
      du::UdpChannel started = du::start_channel();
      dorv_turn::LocalStreamPtr stream = std::move(started.stream);
      // Held while the stream is queued, so two flows never start two channels for one service.
      if (!co_await handle.sender.send(std::move(stream))) co_return refuse(ConnectError::other("session closed"));
      UdpChannelEntry entry{started.flows, started.tx, handle.activity};
      // Stored only after the session has accepted the stream, so a failed send leaves no entry
      // for a channel that nothing carries. An entry that has died is replaced here.
      udp_channels.insert_or_assign(key, entry);
      channel = std::move(entry);
    }
  }
  auto opened = du::open_flow(channel->flows, channel->tx);
  if (auto* err = std::get_if<du::UdpChannelError>(&opened)) co_return refuse(ConnectError::other(du::fmt_udp_error(*err)));
  // The activity comes from the channel entry, so the flow is counted on the session that carries
  // the channel, even if another session was acquired above.
  co_return Out(std::make_unique<ChannelFlow>(std::get<du::UdpFlow>(std::move(opened)), channel->activity, *clock));
}

// Answers from the relay's device list without contacting the device. Unlike the connects, it does
// not force a fresh list when the device appears offline; it relies on the age check in
// device_for_ip.
awaitable<bool> NetState::ping(Ipv4 address) {
  auto self = shared_from_this();
  auto device = co_await device_for_ip(*this, address);
  if (!device) co_return false;
  co_return co_await cached_online(*this, device->id);
}

}  // namespace dorv_cli::net
