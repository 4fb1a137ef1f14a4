// What the root-only tests and benchmarks of the virtual network share: a process that moves itself
// into network (and mount) namespaces of its own before main, a connector of named devices, the
// lab connector, and the network brought up over a TUN adapter the way `net up` does it, on one
// home of a runtime. Header only: it uses the console library, which only the
// programs that include it link.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "dorv/platform/netlink.hpp"
#include "dorv/session/config.hpp"
#include "net/net_state.hpp"
#include "net/run_network.hpp"
#include "net/stack_loop.hpp"
#include "net/tun_setup.hpp"

namespace dorv_test {

// Call before main, while the process has one thread (every later thread shares the namespaces):
// as root, a fresh network namespace with its loopback up and, with `mounts`, a private mount
// namespace (for a resolv.conf of the test's own). False when not root or the kernel refuses.
inline bool enter_private_namespaces(bool mounts) {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET | (mounts ? CLONE_NEWNS : 0)) != 0) return false;
  if (mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  auto lo = dorv::platform::link_index("lo");
  return lo.ok() && dorv::platform::set_link_up(*lo).ok();
}

// The IPv4 socket address of a dotted address and a port.
inline sockaddr_in to(const std::string& addr, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
  return a;
}

// A connector that knows devices by name and refuses every flow.
struct NamedDevices : dorv_cli::net::NetBackend {
  explicit NamedDevices(std::map<std::string, std::string> names) : names_(std::move(names)) {}
  boost::asio::awaitable<std::optional<dorv_cli::net::Ipv4>> resolve_name(std::string name) override {
    auto it = names_.find(name);
    if (it == names_.end()) co_return std::nullopt;
    co_return boost::asio::ip::make_address_v4(it->second);
  }
  boost::asio::awaitable<std::variant<dorv_turn::LocalStreamPtr, dorv_cli::net::ConnectError>> connect_tcp(
      dorv_cli::net::Ipv4, std::uint16_t) override {
    co_return dorv_cli::net::ConnectError::no_device();
  }
  boost::asio::awaitable<std::variant<dorv_cli::net::UdpFlowPtr, dorv_cli::net::ConnectError>> connect_udp(
      dorv_cli::net::Ipv4, std::uint16_t) override {
    co_return dorv_cli::net::ConnectError::no_device();
  }
  boost::asio::awaitable<bool> ping(dorv_cli::net::Ipv4) override { co_return false; }

 private:
  std::map<std::string, std::string> names_;
};

// The real connector against a lab relay, as `net up` builds it: the configuration is written to
// `dir`, which becomes HOME and XDG_CONFIG_HOME, and no split-DNS resolver is asked for.
inline std::shared_ptr<dorv_cli::net::NetState> lab_net_state(const std::string& relay_url,
                                                              const std::filesystem::path& dir,
                                                              dorv_net::config::NetConfig cfg) {
  dorv_session::config::Config c;
  c.relay_url = relay_url;
  c.api_token = "lab-token";
  (void)dorv_session::config::save(c, dir / "config.json");
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  ::setenv("DORV_RESOLVECTL", "/bin/false", 1);
  return dorv_cli::net::new_net_state(c, dir / "config.json", std::move(cfg));
}

// The network of one `NetConfig` over the real connector, brought up as the elevated `net up`
// does: the route check, the adapter with its routes and split DNS, then `run_network` on `ex`
// until stop() sends it a `down`; the adapter's routes go with the teardown after it.
class NetworkUp {
 public:
  static dorv::Result<std::unique_ptr<NetworkUp>> start(boost::asio::any_io_executor ex,
                                                        dorv_net::config::NetConfig cfg,
                                                        std::shared_ptr<dorv_cli::net::NetState> net) {
    if (auto r = dorv_cli::net::check_route_conflicts(cfg); !r.ok()) return std::move(r).error();
    auto up = dorv_net::tun::create_tun(ex, cfg);
    if (!up.ok()) return std::move(up).error();
    std::unique_ptr<NetworkUp> n(new NetworkUp(std::move(up->guard)));
    auto device = dorv_cli::net::tun_packet_device(std::move(up->device));
    dorv_cli::net::NetworkStops stops;
    stops.shutdown = n->down_;
    auto run = [](dorv_net::stack::PacketDevicePtr device, dorv_net::config::NetConfig cfg,
                  std::shared_ptr<dorv_cli::net::NetState> net, dorv_cli::net::NetworkStops stops,
                  std::promise<dorv::Result<void>>& ended) -> boost::asio::awaitable<void> {
      auto r = co_await dorv_cli::net::run_network(std::move(device), std::move(cfg), std::move(net), std::move(stops));
      ended.set_value(r.ok() ? dorv::Result<void>(dorv::Ok{}) : dorv::Result<void>(std::move(r).error()));
    };
    boost::asio::co_spawn(ex, run(std::move(device), cfg, std::move(net), std::move(stops), n->ended_),
                          boost::asio::detached);
    return n;
  }
  ~NetworkUp() { (void)stop(); }

  const dorv_net::tun::DnsGuard& guard() const { return guard_; }

  // The network's outcome once it has ended by itself (an error at start), within `wait`.
  std::optional<dorv::Result<void>> ended_within(std::chrono::milliseconds wait) {
    if (!result_ && done_.wait_for(wait) == std::future_status::ready) result_ = done_.get();
    return result_;
  }

  // Asks the network down, waits for it (up to 20 s) and removes the routes.
  dorv::Result<void> stop() {
    if (!stopped_) {
      stopped_ = true;
      if (!ended_within(std::chrono::milliseconds(0))) {
        dorv_cli::net::DownRequest req;
        (void)down_->try_send(req);
        if (!ended_within(std::chrono::seconds(20))) result_ = dorv::Error("the network did not come down");
      }
      dorv_net::tun::teardown(guard_);
    }
    return *result_;
  }

 private:
  explicit NetworkUp(dorv_net::tun::DnsGuard guard) : guard_(std::move(guard)), done_(ended_.get_future()) {}
  dorv_net::tun::DnsGuard guard_;
  std::shared_ptr<dorv_cli::net::ShutdownQueue> down_ = dorv_cli::net::ShutdownQueue::bounded(1);
  std::promise<dorv::Result<void>> ended_;
  std::future<dorv::Result<void>> done_;
  std::optional<dorv::Result<void>> result_;
  bool stopped_ = false;
};

}  // namespace dorv_test
