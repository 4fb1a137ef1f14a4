#include "net/run_network.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "dorv/runtime/event.hpp"
#include "dorv/runtime/task.hpp"
#include "net/stack_loop.hpp"

namespace dorv_cli::net {

namespace asio = boost::asio;
namespace rt = dorv::rt;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> never() {
  rt::Event unset;
  co_await unset.wait();
}

asio::awaitable<NetworkEnd> interrupted(rt::CtrlCWatch* watch) {
  if (watch) co_await watch->wait();
  else co_await never();
  co_return NetworkEnd::interrupted;
}

asio::awaitable<NetworkEnd> requested(std::shared_ptr<ShutdownQueue> queue) {
  // The queue stays open while this side holds it; a closed one counts as no request.
  std::optional<DownRequest> got;
  if (queue) got = co_await queue->recv();
  if (!got) co_await never();
  co_return NetworkEnd::requested;
}

class TunPacketDevice final : public dorv_net::stack::PacketDevice {
 public:
  explicit TunPacketDevice(std::unique_ptr<dorv_net::tun::TunDevice> tun) : tun_(std::move(tun)) {}
  asio::awaitable<dorv::Result<std::size_t>> read_packet(std::span<std::uint8_t> buf) override {
    if (closed_) co_return std::size_t{0};
    auto r = co_await tun_->read_packet(buf);
    if (closed_) co_return std::size_t{0};
    co_return r;
  }
  asio::awaitable<dorv::Result<std::size_t>> write_packet(std::span<const std::uint8_t> packet) override {
    return tun_->write_packet(packet);
  }
  void cancel() override {
    closed_ = true;
    tun_->close();
  }

 private:
  std::unique_ptr<dorv_net::tun::TunDevice> tun_;
  bool closed_ = false;
};

}  // namespace

dorv_net::stack::PacketDevicePtr tun_packet_device(std::unique_ptr<dorv_net::tun::TunDevice> tun) {
  return std::make_unique<TunPacketDevice>(std::move(tun));
}

asio::awaitable<dorv::Result<NetworkEnd>> run_network(dorv_net::stack::PacketDevicePtr device,
                                                      dorv_net::config::NetConfig settings,
                                                      std::shared_ptr<NetState> net, NetworkStops stops) {
  auto sweep = spawn_session_sweep(*net);
  struct AbortSweep {
    rt::Task<void>& t;
    ~AbortSweep() { t.abort(); }
  } abort_sweep{sweep};

  auto upstreams = std::make_shared<dorv_net::stack::DnsUpstreams>();
  auto dns = dorv_net::stack::dns_servers(settings, net, upstreams);
  auto loop = rt::spawn("net stack", dorv_net::stack::accept_loop(std::move(device), settings, net, std::move(dns)));

  auto ended = co_await (loop.join() || interrupted(stops.ctrl_c) || requested(stops.shutdown));
  NetworkEnd why = NetworkEnd::stack_ended;
  if (ended.index() == 0) {
    auto& r = std::get<0>(ended);
    if (!r.ok()) co_return std::move(r).error();
  } else {
    why = ended.index() == 1 ? std::get<1>(ended) : std::get<2>(ended);
  }
  if (stops.on_stop) stops.on_stop(why);
  // A later `down` finds the queue closed and is answered at once instead of waiting for room.
  if (stops.shutdown) stops.shutdown->close();
  // The stack and its device go first: for the helper's socket that closing is what ends its
  // network. Then the sessions close, each with its graces.
  if (ended.index() != 0) {
    loop.abort();
    (void)co_await loop.join();
  }
  co_await join_sessions(*net);
  co_return why;
}

}  // namespace dorv_cli::net
